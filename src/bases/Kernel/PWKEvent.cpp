/*
 * Builds the one table that pairs each event's member name with its event object. The table is
 * made on the first call and then shared by reference, so the event objects from the header must
 * be initialised before that call.
 */
#include "bases/Kernel/PWKEvent.h"

namespace pwk::PWKEvent {

// The list is written by hand and nothing derives it from the header. An event added there needs
// an entry here, at the matching position, to appear in the catalogue. The text is the C++ member
// name, not the event key: "applicationStarted" stands beside the event whose key is
// "/application/start".
const EventCatalogue& catalogue() {
    // A function-local static is initialised once even when several threads make the first call.
    // The object is allocated with new and never deleted, so the returned reference stays valid
    // while other static objects are being destroyed at exit.
    static const EventCatalogue* cat = new EventCatalogue{
        "PWKEvent",
        {
            {"all", all},
            {"cliArgumentsGlobalOptionsRegister", cliArgumentsGlobalOptionsRegister},
            {"cliArgumentsGlobalOptionsStore", cliArgumentsGlobalOptionsStore},
            {"cliArgumentsCommandsRegister", cliArgumentsCommandsRegister},
            {"cliArgumentsShareOptionsRegister", cliArgumentsShareOptionsRegister},
            {"cliArgumentsStore", cliArgumentsStore},
            {"applicationStarted", applicationStarted},
            {"shareLinkCreate", shareLinkCreate},
            {"applicationShutdown", applicationShutdown},
            {"applicationInterrupted", applicationInterrupted},
            {"tunnelStarting", tunnelStarting},
            {"tunnelCreated", tunnelCreated},
            {"tunnelFailed", tunnelFailed},
            {"tunnelFallback", tunnelFallback},
            {"serverStarting", serverStarting},
            {"serverEndpointsRegister", serverEndpointsRegister},
            {"serverShutdown", serverShutdown},
            {"serverTimeout", serverTimeout},
            {"downloadStarted", downloadStarted},
            {"downloadProgress", downloadProgress},
            {"downloadCompleted", downloadCompleted},
            {"downloadFailed", downloadFailed},
            {"maxDownloadsReached", maxDownloadsReached},
            {"receiptCreated", receiptCreated},
            {"webrtcOfferReceived", webrtcOfferReceived},
            {"webrtcConnecting", webrtcConnecting},
            {"webrtcConnected", webrtcConnected},
            {"webrtcTransferStarted", webrtcTransferStarted},
            {"webrtcTransferProgress", webrtcTransferProgress},
            {"webrtcTransferCompleted", webrtcTransferCompleted},
            {"webrtcFailed", webrtcFailed},
            {"webrtcDisconnected", webrtcDisconnected},
            {"e2eeKeyGenerated", e2eeKeyGenerated},
            {"e2eeInitialized", e2eeInitialized},
            {"e2eeEncryptionStarted", e2eeEncryptionStarted},
            {"e2eeDecryptionStarted", e2eeDecryptionStarted},
            {"authRequired", authRequired},
            {"authSuccess", authSuccess},
            {"authFailed", authFailed},
            {"errorOccurred", errorOccurred},
        }};
    return *cat;
}

} // namespace pwk::PWKEvent
