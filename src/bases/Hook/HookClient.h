#pragma once

// The sending end of the hook channel over HTTP: each event is one POST of its JSON message
// to the hook URL (a fresh connection per event, at most `timeout` per event), with Basic
// credentials when the URL carries both a user and a password. Failures are thrown, so the
// code that fired the event learns that its receiver is gone.
//
//   HookClient client("http://pwk:secret@127.0.0.1:8765/events");
//   client.sendEvent("/download/complete", payload);                  // fire and forget
//   auto reply = client.sendEvent("/upload/tell", payload, 10.0, true);  // a JSON object

#include <optional>
#include <string>

#include "bases/Hook/Types.h"

namespace pwk {

class HookClient : public HookSender {
public:
    // Throws ValueError for a URL that cannot be used (see parseHookURL).
    explicit HookClient(const std::string& hookURL);

    // "Hook URL cannot be empty", "Invalid scheme '...' (expected http or https): ..." and
    // "Missing hostname in URL: ..." as ValueError. Ports default to 443 and 80, the path
    // to "/".
    static HookURL parseHookURL(const std::string& hookURL);

    void sendEvent(const std::string& eventName, const Payload& eventData) override;
    // With `expectResponse` the reply must be a JSON object, which is returned.
    std::optional<Dict> sendEvent(const std::string& eventName, const Payload& eventData,
                                  double timeout, bool expectResponse = false) const;

    // The routes the receiver serves for one connection of the sharing server.
    List registerServerEndpoints(const Dict& serverContext, double timeout = 5.0) const;
    Dict dispatchServerRequest(const Dict& requestData, double timeout = 10.0) const;

    const HookURL& hookURL() const { return url_; }
    // The hook URL without its user information, safe to send to and to log.
    const std::string& target() const { return target_; }
    // "Basic ..." for the URL's credentials, absent without both parts.
    std::optional<std::string> authorization() const;

private:
    HookURL url_;
    std::string target_;
};

} // namespace pwk
