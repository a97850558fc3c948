#include "Core/HookTarget.h"

#include <memory>

#include "bases/Hook/HookClient.h"
#include "bases/Hook/HookFileWriter.h"
#include "bases/Hook/HookForwarder.h"

namespace pwk {

HookSink openHookTarget(const std::string& hook) {
    if (hook.starts_with("http://") || hook.starts_with("https://")) {
        auto client = std::make_shared<HookClient>(hook);
        return HookSink{makeHookForwarder(client), {}};
    }
    auto writer = std::make_shared<HookFileWriter>(hook);
    return HookSink{makeHookForwarder(writer), [writer] { writer->close(); }};
}

}  // namespace pwk
