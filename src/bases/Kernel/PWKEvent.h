/*
 * Defines the event objects that name what can happen in the application, each built from a
 * path-like key. They are inline constants, so every source file that includes the header shares
 * the same objects. The catalogue function exposes the same events paired with their member names.
 */
#pragma once

// The application's event keys. Every key but `all` is registered when the kernel loads;
// addons register catalogues of their own the same way.

#include "bases/Kernel/Event.h"

namespace pwk::PWKEvent {

// The only key that is not a slash-separated path.
inline const Event all{"*"};
// Member name and key differ in wording: Register members end in "create" here, and the Store
// members end in "get". Search for the key text as well as the member name when tracing an event.
inline const Event cliArgumentsGlobalOptionsRegister{"/cli/arguments/global/options/create"};
inline const Event cliArgumentsGlobalOptionsStore{"/cli/arguments/global/options/get"};
inline const Event cliArgumentsCommandsRegister{"/cli/arguments/commands/create"};
inline const Event cliArgumentsShareOptionsRegister{"/cli/arguments/share/options/create"};
inline const Event cliArgumentsStore{"/cli/arguments/get"};
inline const Event applicationStarted{"/application/start"};
inline const Event shareLinkCreate{"/share/link/create"};
inline const Event applicationShutdown{"/application/shutdown"};
inline const Event applicationInterrupted{"/application/interrupt"};
// Starting and created are separate keys for tunnels, "/tunnel/start" and "/tunnel/create",
// whereas serverStarting itself uses "/server/create".
inline const Event tunnelStarting{"/tunnel/start"};
inline const Event tunnelCreated{"/tunnel/create"};
inline const Event tunnelFailed{"/tunnel/fail"};
inline const Event tunnelFallback{"/tunnel/fallback"};
inline const Event serverStarting{"/server/create"};
inline const Event serverEndpointsRegister{"/server/endpoints/create"};
inline const Event serverShutdown{"/server/shutdown"};
inline const Event serverTimeout{"/server/timeout"};
inline const Event downloadStarted{"/download/create"};
inline const Event downloadProgress{"/download/progress"};
inline const Event downloadCompleted{"/download/complete"};
inline const Event downloadFailed{"/download/fail"};
inline const Event maxDownloadsReached{"/download/limit/reach"};
inline const Event receiptCreated{"/receipt/create"};
inline const Event webrtcOfferReceived{"/webrtc/offer/create"};
inline const Event webrtcConnecting{"/webrtc/connect"};
// Extends the key of webrtcConnecting, so code that compares keys by prefix would match both.
inline const Event webrtcConnected{"/webrtc/connect/complete"};
inline const Event webrtcTransferStarted{"/webrtc/transfer/create"};
inline const Event webrtcTransferProgress{"/webrtc/transfer/progress"};
inline const Event webrtcTransferCompleted{"/webrtc/transfer/complete"};
inline const Event webrtcFailed{"/webrtc/fail"};
inline const Event webrtcDisconnected{"/webrtc/disconnect"};
inline const Event e2eeKeyGenerated{"/e2ee/key/create"};
inline const Event e2eeInitialized{"/e2ee/create"};
inline const Event e2eeEncryptionStarted{"/e2ee/encryption/create"};
inline const Event e2eeDecryptionStarted{"/e2ee/decryption/create"};
inline const Event authRequired{"/auth/require"};
inline const Event authSuccess{"/auth/success"};
inline const Event authFailed{"/auth/fail"};
// A new event also needs an entry in catalogue(), which lists these in the same order.
inline const Event errorOccurred{"/error/occur"};

// The catalogue as member names and events, in declaration order.
const EventCatalogue& catalogue();

} // namespace pwk::PWKEvent
