/*
 * Connects external tunnels to the program at two points. Loading subscribes one long-lived
 * provider to the command-line events, while the descriptor exposes a wrapper that builds its own
 * provider on each call, so a preference stored by the first reaches the second through the
 * configuration file.
 */
#include "addons/Tunnels/TunnelsAddon.h"

#include <memory>
#include <mutex>

#include "addons/Tunnels/TunnelRunnerProvider.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/PWKEvent.h"

namespace pwk {

void loadTunnelsAddon() {
    // The provider and its observers live for the process, like the option they serve.
    static std::once_flag once;
    // Repeated loads must not subscribe the observers twice. The lambdas need no capture because
    // provider is static.
    std::call_once(once, [] {
        static std::shared_ptr<TunnelRunnerProvider> provider = createTunnelRunnerProvider();
        static ObserverPtr registerOptions =
            makeObserver([](const Payload& p) { provider->registerCLIArguments(p); });
        static ObserverPtr storeOptions =
            makeObserver([](const Payload& p) { provider->handlePreferredTunnelSetting(p); });
        PWKEvent::cliArgumentsShareOptionsRegister.subscribe(registerOptions);
        PWKEvent::cliArgumentsStore.subscribe(storeOptions);
    });
}

AddonDescriptor tunnelsAddon() {
    WrapTunnelRunnerFactoryFn wrap = [](TunnelRunnerFactory base) {
        return createTunnelRunnerProvider()->getTunnelRunnerClass(std::move(base));
    };
    return AddonDescriptor{
        .name = "Tunnels",
        .required = {},
        .init = {},
        .load = loadTunnelsAddon,
        .objects = {{"createTunnelRunnerFactory",
                     Value::object(wrap, "WrapTunnelRunnerFactoryFn")}},
    };
}

} // namespace pwk
