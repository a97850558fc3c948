#pragma once

// The external-tunnels addon: its descriptor for the addons manager and its entry point.
//
//   registerBuiltinAddons({..., tunnelsAddon(), ...});     // the entry point, before settings
//
// The share driver reaches it through the addon object "createTunnelRunnerFactory", without
// linking this library:
//
//   using WrapTunnelRunnerFactoryFn = std::function<TunnelRunnerFactory(TunnelRunnerFactory)>;
//   auto object = addons.getAddonObject("Tunnels", "createTunnelRunnerFactory");
//   factory = (*object->objectAs<WrapTunnelRunnerFactoryFn>())(factory);   // may throw

#include <functional>

#include "bases/Settings/Types.h"
#include "bases/Tunnel/TunnelRunner.h"

namespace pwk {

// Makes a fresh provider (the file read anew) and wraps the given runner factory with it.
using WrapTunnelRunnerFactoryFn = std::function<TunnelRunnerFactory(TunnelRunnerFactory)>;

// Subscribes the process-wide provider's --preferred-tunnel observers.
void loadTunnelsAddon();

// Name "Tunnels", load = loadTunnelsAddon, object "createTunnelRunnerFactory".
AddonDescriptor tunnelsAddon();

} // namespace pwk
