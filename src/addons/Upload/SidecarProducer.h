#pragma once

// A sidecar: auxiliary data a push upload sends after the content's own chunks, with a
// manifest that the commit carries. A producer is offered at tell (by a "/upload/tell"
// observer), starts its work there and hands over its bytes and its manifest later.
//
//   std::string info = producer->tell();         // the query key "sidecar"
//   producer->upload(chunkSize, [&](std::string_view piece) { queue(piece); return !cancelled; });
//   std::string manifest = producer->commit();   // the commit's "sidecar"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "addons/Upload/BaseUpload.h"
#include "bases/Kernel/Value.h"

namespace pwk {

// `info` as JSON with ", " between members and ": " after keys, characters outside ASCII as
// \u escapes, members in their order; then standard base64 with its padding.
// {"size": 12345} gives "eyJzaXplIjogMTIzNDV9".
std::string _encodeSidecarInfo(const Value& info);

class SidecarProducer : public UploadSidecarProducer {
public:
    // Takes one piece; false stops the production (the upload was cancelled).
    using PieceSink = std::function<bool(std::string_view piece)>;

    // The sidecar's bytes in pieces of `chunkSize` (the last one shorter), once the
    // background work is done.
    virtual void upload(std::uint64_t chunkSize, const PieceSink& sink) = 0;
    // Waits for the background work; the encoding of {"manifest": ...}.
    virtual std::string commit() = 0;
};

} // namespace pwk
