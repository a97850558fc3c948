#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include <agent.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "bases/WebRTC/Stack/SctpPayload.h"
#include "bases/WebRTC/Stack/WebRTCInternal.h"

namespace pwk {

Logger& webRTCLog() {
    static Logger& log = getLogger("bases.WebRTC");
    return log;
}

void ensureGstInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        routeStackLogging();
    });
}

std::optional<std::string> stackUnavailableHere() {
    static const std::optional<std::string> answer = []() -> std::optional<std::string> {
        ensureGstInit();
        for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlsenc", "sctpenc"}) {
            GstElementFactory* factory = gst_element_factory_find(name);
            if (!factory) return std::string("GStreamer element \"") + name + "\" is missing";
            gst_object_unref(factory);
        }
        return std::nullopt;
    }();
    return answer;
}

namespace {

// Connects a signal whose handler gets a weak reference to `owner`, freed with the connection.
template <typename T>
gulong connectWeak(gpointer instance, const char* signal, GCallback handler,
                   const std::shared_ptr<T>& owner) {
    auto* ref = new std::weak_ptr<T>(owner);
    return g_signal_connect_data(
        instance, signal, handler, ref,
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); },
        GConnectFlags(0));
}

template <typename T> std::shared_ptr<T> lockRef(gpointer data) {
    return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// Waits for a webrtcbin promise with a time limit; gst_promise_wait has none.
class PromiseWaiter {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };

    PromiseWaiter() : state_(std::make_shared<State>()) {
        auto* ref = new std::shared_ptr<State>(state_);
        promise_ = gst_promise_new_with_change_func(
            [](GstPromise*, gpointer data) {
                auto& st = *static_cast<std::shared_ptr<State>*>(data);
                std::lock_guard lock(st->mutex);
                st->done = true;
                st->cv.notify_all();
            },
            ref, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    }
    ~PromiseWaiter() { gst_promise_unref(promise_); }
    GstPromise* get() { return promise_; }

    // The reply structure (owned by the promise), after checking for an error field.
    const GstStructure* wait(std::chrono::milliseconds timeout, const char* what) {
        {
            std::unique_lock lock(state_->mutex);
            if (!state_->cv.wait_for(lock, timeout, [&] { return state_->done; })) {
                gst_promise_interrupt(promise_);
                throw WebRTCStackError(std::string(what) + " timed out");
            }
        }
        if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED)
            throw WebRTCStackError(std::string(what) + " was not answered");
        const GstStructure* reply = gst_promise_get_reply(promise_);
        if (reply && gst_structure_has_field(reply, "error")) {
            GError* error = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
            std::string text = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            throw WebRTCStackError(std::string(what) + " failed: " + text);
        }
        return reply;
    }

private:
    std::shared_ptr<State> state_;
    GstPromise* promise_;
};

// The message bytes a peer's channels have received and not yet handed to their callbacks. The
// stack's SCTP layer takes every packet it is given and passes it on at once, and the queues
// behind it have no bound, so a slow callback would let them grow without end. Instead the
// transport's streaming thread is held before the SCTP layer while the backlog is above the
// limit: the transport's own bounded queue then drops packets and SCTP resends them later.
// The bytes count from where they pass the hold, not from where the callbacks' queue gets them:
// the SCTP layer's reassembly and two hand-overs to other threads lie between, and on a busy
// machine 2.8 MB more had passed the hold before the count saw them.
class ReceiveGate {
public:
    explicit ReceiveGate(std::shared_ptr<GLibLoop> loop) : loop_(std::move(loop)) {}

    // On the streaming thread: a packet passes the hold into the SCTP layer.
    void pass(std::span<const std::uint8_t> packet) {
        std::lock_guard lock(mutex_);
        add(payload_.count(packet));
    }
    void remove(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        waiting_ -= std::min(n, waiting_);
        if (full_.load() && waiting_ <= WEBRTC_RECEIVE_BACKLOG_LIMIT) {
            full_.store(false);
            cv_.notify_all();
        }
    }
    // For good: the peer is closing, and its pipeline cannot stop while a thread waits here.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // On the transport's streaming thread, before each packet enters the SCTP layer.
    void holdWhileFull() {
        if (!full_.load()) return;
        std::unique_lock lock(mutex_);
        while (full_.load() && !released_ && !loop_->stopped.load())
            cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    std::uint64_t peak() const {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    void add(std::uint64_t n) {
        waiting_ += n;
        peak_ = std::max(peak_, waiting_);
        full_.store(waiting_ > WEBRTC_RECEIVE_BACKLOG_LIMIT);
    }

    std::shared_ptr<GLibLoop> loop_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    SctpPayloadCounter payload_;
    std::atomic<bool> full_{false};
    std::uint64_t waiting_ = 0;
    std::uint64_t peak_ = 0;
    bool released_ = false;
};

// A received binary piece: the stack's own bytes, held rather than copied.
class Piece {
public:
    explicit Piece(GBytes* bytes) : bytes_(g_bytes_ref(bytes)) {}
    Piece(Piece&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)) {}
    Piece& operator=(Piece&&) = delete;
    ~Piece() {
        if (bytes_) g_bytes_unref(bytes_);
    }
    std::span<const std::uint8_t> data() const {
        gsize size = 0;
        auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes_, &size));
        return {p, size};
    }

private:
    GBytes* bytes_;
};

class DataChannelImpl : public DataChannel, public std::enable_shared_from_this<DataChannelImpl> {
public:
    using Event = std::variant<std::monostate /*open*/, int /*close*/, std::string /*error*/, Piece,
                               std::pair<int, std::string> /*text*/>;

    DataChannelImpl(std::shared_ptr<GLibLoop> loop, GstWebRTCDataChannel* channel,
                    std::shared_ptr<ReceiveGate> gate)
        : loop_(std::move(loop)), channel_(channel), gate_(std::move(gate)) {
        gchar* label = nullptr;
        g_object_get(channel_, "label", &label, nullptr);
        label_ = label ? label : "";
        g_free(label);
    }

    ~DataChannelImpl() override {
        for (gulong id : handlers_)
            g_signal_handler_disconnect(channel_, id);
        g_object_unref(channel_);
        for (auto* events : {&inbox_, &pending_})
            for (auto& e : *events)
                gate_->remove(messageBytes(e));
    }

    // Connected right after construction, so that no message is missed.
    void connectSignals(bool readStateLater) {
        auto self = shared_from_this();
        handlers_.push_back(connectWeak(channel_, "on-open",
                                        G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                                            if (auto s = lockRef<DataChannelImpl>(d)) s->markOpen();
                                        }),
                                        self));
        handlers_.push_back(connectWeak(channel_, "on-close",
                                        G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                                            if (auto s = lockRef<DataChannelImpl>(d))
                                                s->markClosed();
                                        }),
                                        self));
        handlers_.push_back(connectWeak(
            channel_, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* e, gpointer d) {
                if (auto s = lockRef<DataChannelImpl>(d))
                    s->queue(std::string(e ? e->message : "error"));
            }),
            self));
        handlers_.push_back(
            connectWeak(channel_, "on-message-data",
                        G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                            auto s = lockRef<DataChannelImpl>(d);
                            if (!s || !b) return;
                            s->queue(Piece(b));
                        }),
                        self));
        handlers_.push_back(
            connectWeak(channel_, "on-message-string",
                        G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* str, gpointer d) {
                            if (auto s = lockRef<DataChannelImpl>(d))
                                s->queue(std::pair<int, std::string>(0, str ? str : ""));
                        }),
                        self));
        handlers_.push_back(connectWeak(channel_, "on-buffered-amount-low",
                                        G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                                            if (auto s = lockRef<DataChannelImpl>(d))
                                                s->markDrained();
                                        }),
                                        self));
        if (readStateLater) {
            // A channel announced by the remote side may be open before our handlers were there.
            std::weak_ptr<DataChannelImpl> weak = self;
            loop_->post([weak] {
                auto s = weak.lock();
                if (!s) return;
                GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
                g_object_get(s->channel_, "ready-state", &state, nullptr);
                if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) s->markOpen();
            });
        }
    }

    std::string label() const override { return label_; }
    bool isOpen() const override { return opened_.load() && !closed_.load(); }

    void setCallbacks(ChannelCallbacks callbacks) override {
        std::weak_ptr<DataChannelImpl> weak = shared_from_this();
        auto shared = std::make_shared<ChannelCallbacks>(std::move(callbacks));
        loop_->post([weak, shared] {
            auto s = weak.lock();
            if (!s) return;
            std::deque<Event> pending;
            {
                std::lock_guard lock(s->mutex_);
                s->callbacks_ = *shared;
                s->haveCallbacks_ = true;
                pending.swap(s->pending_);
            }
            s->deliverAll(pending);
        });
    }

    void sendBinary(std::span<const std::uint8_t> data) override {
        GBytes* bytes = g_bytes_new(data.data(), data.size());
        GError* error = nullptr;
        gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
        g_bytes_unref(bytes);
        raiseIfFailed(ok, error);
    }

    void sendText(const std::string& text) override {
        GError* error = nullptr;
        gboolean ok = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
        raiseIfFailed(ok, error);
    }

    std::uint64_t receiveBacklogPeak() const override { return gate_->peak(); }

    std::uint64_t bufferedAmount() const override {
        guint64 amount = 0;
        g_object_get(channel_, "buffered-amount", &amount, nullptr);
        return amount;
    }

    void setBufferedAmountLowThreshold(std::uint64_t bytes) override {
        g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(bytes),
                     nullptr);
    }

    bool waitBufferedAmountAtMost(std::uint64_t bytes, std::chrono::milliseconds timeout) override {
        // The amount itself decides: a notice can be late and belong to an earlier message, so
        // it only wakes the waiter, which then looks again.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        while (!closed_.load()) {
            std::uint64_t seen = notices_;
            lock.unlock();
            bool below = bufferedAmount() <= bytes;
            lock.lock();
            if (below) return !closed_.load();
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            auto slice = std::min<std::chrono::steady_clock::duration>(
                deadline - now, std::chrono::milliseconds(100));
            cv_.wait_for(lock, slice, [&] { return notices_ != seen || closed_.load(); });
        }
        return false;
    }

    bool waitClosed(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return closed_.load(); });
    }

    void close() override {
        if (closed_.load()) return;
        gst_webrtc_data_channel_close(channel_);
    }

    // The peer is gone: wake every waiter.
    void markClosed() {
        if (closed_.exchange(true)) return;
        {
            std::lock_guard lock(mutex_);
            cv_.notify_all();
        }
        queue(1);
    }

private:
    static void raiseIfFailed(gboolean ok, GError* error) {
        if (ok) return;
        std::string text = error ? error->message : "send failed";
        if (error) g_error_free(error);
        throw WebRTCStackError(text);
    }

    void markOpen() {
        if (opened_.exchange(true)) return;
        queue(std::monostate{});
    }

    void markDrained() {
        std::lock_guard lock(mutex_);
        ++notices_;
        cv_.notify_all();
    }

    // Records an event on the stack's thread; the loop delivers it. Events wait in one inbox
    // with at most one delivery task posted for it, however many arrive meanwhile.
    void queue(Event event) {
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            inbox_.push_back(std::move(event));
            post = !deliveryPosted_;
            deliveryPosted_ = true;
        }
        if (!post) return;
        std::weak_ptr<DataChannelImpl> weak = shared_from_this();
        loop_->post([weak] {
            if (auto s = weak.lock()) s->deliverInbox();
        });
    }

    void deliverInbox() {
        std::deque<Event> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(inbox_);
            deliveryPosted_ = false;
            if (!haveCallbacks_) {
                for (auto& e : batch)
                    pending_.push_back(std::move(e));
                return;
            }
        }
        deliverAll(batch);
    }

    void deliverAll(std::deque<Event>& events) {
        ChannelCallbacks cb;
        {
            std::lock_guard lock(mutex_);
            cb = callbacks_;
        }
        for (auto& event : events) {
            try {
                deliver(cb, event);
            } catch (const std::exception& e) {
                webRTCLog().error("Data channel callback failed: {}", e.what());
            } catch (...) {
                webRTCLog().error("Data channel callback failed");
            }
            gate_->remove(messageBytes(event));
        }
    }

    // What a message holds while it waits: texts count too, or a flood of them would pass.
    static std::uint64_t messageBytes(const Event& event) {
        if (auto* piece = std::get_if<Piece>(&event)) return piece->data().size();
        if (auto* text = std::get_if<std::pair<int, std::string>>(&event))
            return text->second.size();
        return 0;
    }

    static void deliver(const ChannelCallbacks& cb, Event& event) {
        if (std::holds_alternative<std::monostate>(event)) {
            if (cb.onOpen) cb.onOpen();
        } else if (std::holds_alternative<int>(event)) {
            if (cb.onClose) cb.onClose();
        } else if (auto* err = std::get_if<std::string>(&event)) {
            if (cb.onError) cb.onError(*err);
        } else if (auto* piece = std::get_if<Piece>(&event)) {
            if (cb.onBinary) cb.onBinary(piece->data());
        } else if (auto* text = std::get_if<std::pair<int, std::string>>(&event)) {
            if (cb.onText) cb.onText(text->second);
        }
    }

    std::shared_ptr<GLibLoop> loop_;
    GstWebRTCDataChannel* channel_;
    std::shared_ptr<ReceiveGate> gate_;
    std::string label_;
    std::vector<gulong> handlers_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t notices_ = 0; // buffered-amount-low notices so far
    bool haveCallbacks_ = false;
    ChannelCallbacks callbacks_;
    std::deque<Event> inbox_;     // not yet taken by the loop
    bool deliveryPosted_ = false; // a task for the inbox is on the loop
    std::deque<Event> pending_;   // arrived before the callbacks were set
};

// Whether `element` was made by the factory of that name ("sctpenc", "sctpdec").
bool madeBy(GstElement* element, std::string_view factoryName) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && std::string_view(GST_OBJECT_NAME(factory)) == factoryName;
}

// A send that the SCTP association cannot take waits inside the SCTP encoder, on the data
// channel's streaming thread, until the far side acknowledges data; a far side that is gone
// never does. Taking the pipeline down first deactivates that thread's pads, which waits for
// the send: so the encoder's inputs are flushed first, which ends the wait at once.
void unblockSctpSenders(GstElement* pipeline) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(elements, &item)) {
        case GST_ITERATOR_OK: {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            if (madeBy(element, "sctpenc")) {
                GstIterator* pads = gst_element_iterate_sink_pads(element);
                GValue pad = G_VALUE_INIT;
                while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
                    gst_pad_send_event(GST_PAD(g_value_get_object(&pad)),
                                       gst_event_new_flush_start());
                    g_value_reset(&pad);
                }
                g_value_unset(&pad);
                gst_iterator_free(pads);
            }
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            gst_iterator_resync(elements);
            break;
        default:
            done = true;
            break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

// The ICE agent of a peer's webrtcbin (a new reference), or null.
NiceAgent* niceAgentOf(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return nullptr;
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    return agent;
}

// Sets one buffer of a socket to `bytes`: beyond the system's maximum where the process may
// (SO_*BUFFORCE), else up to that maximum. Returns the size the system granted.
int sizeSocketBuffer(int fd, int force, int plain, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
        (void)setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, plain, &granted, &length) != 0) return 0;
    return granted;
}

// The ICE agent chose the path: its socket gets buffers for a fast transfer (see
// WEBRTC_SOCKET_BUFFER_BYTES). On the agent's thread.
void sizeSelectedSocket(NiceAgent* agent, guint stream, guint component) {
    GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
    if (!socket) return; // a relayed or TCP path: not ours to size
    int fd = g_socket_get_fd(socket);
    if (fd >= 0) {
        int received = sizeSocketBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, WEBRTC_SOCKET_BUFFER_BYTES);
        int sent = sizeSocketBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, WEBRTC_SOCKET_BUFFER_BYTES);
        webRTCLog().debug("Peer socket buffers: {} bytes to receive, {} to send", received, sent);
    }
    g_object_unref(socket);
}

// The stack's ICE stream walks its transports when the agent reports the end of gathering, and
// reads past the end of that list when the last transport has already gone: a peer taken down
// while it still gathers (a fast transfer that ends before a STUN server answered) crashes the
// process a moment later on the agent's thread. Nothing needs that report once the peer goes,
// so it is held back before the pipeline goes down.
void holdBackLateGatheringEnd(GstElement* pipeline) {
    GstIterator* elements = gst_bin_iterate_elements(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (madeBy(element, "webrtcbin")) {
            if (NiceAgent* agent = niceAgentOf(element)) {
                guint signal = g_signal_lookup("candidate-gathering-done", G_OBJECT_TYPE(agent));
                if (signal)
                    g_signal_handlers_block_matched(agent, G_SIGNAL_MATCH_ID, signal, 0, nullptr,
                                                    nullptr, nullptr);
                g_object_unref(agent);
            }
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

// Takes a peer's pipeline down and drops it: the late end of gathering held back and the SCTP
// senders unblocked first (above). On the loop thread only.
void takeDownPipeline(GstElement* pipeline) {
    holdBackLateGatheringEnd(pipeline);
    unblockSctpSenders(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

PeerState fromGst(GstWebRTCPeerConnectionState s) {
    switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
        return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return PeerState::Closed;
    }
    return PeerState::New;
}

std::string stunUrl(std::string server) {
    if (server.rfind("stun://", 0) == 0) return server;
    if (server.rfind("stun:", 0) == 0) return "stun://" + server.substr(5);
    return "stun://" + server;
}

class PeerConnectionImpl : public PeerConnection,
                           public std::enable_shared_from_this<PeerConnectionImpl> {
public:
    PeerConnectionImpl(WebRTCLoop& loop, PeerCallbacks callbacks)
        : loop_(glibLoopOf(loop)), gate_(std::make_shared<ReceiveGate>(loop_)),
          callbacks_(std::move(callbacks)) {}

    ~PeerConnectionImpl() override {
        // The last reference may go on one of webrtcbin's own threads, inside a signal: the
        // element cannot stop there, so the loop stops it.
        if (pipeline_ && !loop_->stopped.load() && std::this_thread::get_id() != loop_->threadId_) {
            GstElement* pipeline = pipeline_;
            pipeline_ = nullptr;
            gate_->release();
            auto channels = std::make_shared<std::vector<std::shared_ptr<DataChannelImpl>>>(
                std::move(channels_));
            for (auto& ch : *channels)
                ch->markClosed();
            loop_->post([pipeline, channels] { takeDownPipeline(pipeline); });
            return;
        }
        stopPipeline();
    }

    void start(const PeerSettings& settings) {
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        if (!pipeline_ || !webrtc_) throw WebRTCStackError("webrtcbin is not available");
        gst_object_ref_sink(pipeline_);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        if (!settings.stunServer.empty())
            g_object_set(webrtc_, "stun-server", stunUrl(settings.stunServer).c_str(), nullptr);
        withNiceAgent([&](NiceAgent* agent) {
            // No port mapping on the local router: nobody asked for it, and its discovery sends
            // multicast off the machine. Set before anything gathers.
            g_object_set(agent, "upnp", FALSE, nullptr);
            if (!settings.localAddress.empty()) restrictTo(agent, settings.localAddress);
            g_signal_connect(
                agent, "new-selected-pair",
                G_CALLBACK(+[](NiceAgent* a, guint stream, guint component, gchar*, gchar*,
                               gpointer) { sizeSelectedSocket(a, stream, component); }),
                nullptr);
        });

        auto self = shared_from_this();
        connectWeak(webrtc_, "on-ice-candidate",
                    G_CALLBACK(+[](GstElement*, guint mline, gchar* line, gpointer d) {
                        if (auto s = lockRef<PeerConnectionImpl>(d))
                            s->localCandidate(static_cast<int>(mline), line ? line : "");
                    }),
                    self);
        connectWeak(webrtc_, "notify::ice-gathering-state",
                    G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
                        if (auto s = lockRef<PeerConnectionImpl>(d)) s->gatheringChanged();
                    }),
                    self);
        connectWeak(webrtc_, "notify::connection-state",
                    G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
                        if (auto s = lockRef<PeerConnectionImpl>(d)) s->connectionChanged();
                    }),
                    self);
        // The SCTP decoder appears once a description with a data channel is applied.
        g_signal_connect_data(
            pipeline_, "deep-element-added",
            G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer d) {
                holdBeforeSctp(element, *static_cast<std::shared_ptr<ReceiveGate>*>(d));
            }),
            new std::shared_ptr<ReceiveGate>(gate_),
            [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<ReceiveGate>*>(d); },
            GConnectFlags(0));
        connectWeak(webrtc_, "on-data-channel",
                    G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
                        if (auto s = lockRef<PeerConnectionImpl>(d)) s->remoteChannel(ch);
                    }),
                    self);

        // The channel must be created on a playing element, and before the offer.
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw WebRTCStackError("WebRTC pipeline did not start");
    }

    std::shared_ptr<DataChannel> createDataChannel(const std::string& label) override {
        requireOpen();
        GstStructure* options =
            gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
        gst_structure_free(options);
        if (!channel) throw WebRTCStackError("Data channel could not be created");
        auto wrapped = std::make_shared<DataChannelImpl>(loop_, channel, gate_); // takes the ref
        wrapped->connectSignals(false);
        std::lock_guard lock(mutex_);
        channels_.push_back(wrapped);
        return wrapped;
    }

    std::string createOffer(std::chrono::milliseconds timeout) override {
        return createDescription(true, timeout);
    }
    std::string createAnswer(std::chrono::milliseconds timeout) override {
        return createDescription(false, timeout);
    }

    void setRemoteDescription(SdpType type, const std::string& text,
                              std::chrono::milliseconds timeout) override {
        requireOpen();
        if (auto problem = sdp::dataChannelProblem(text))
            throw WebRTCStackError("Invalid session description: " + *problem);
        std::vector<std::string> names;
        std::string usable = sdp::withoutNamedCandidates(sdp::withMaxMessageSize(text), &names);
        for (const auto& name : names)
            webRTCLog().debug("Dropping a remote ICE candidate with the unresolved name {}", name);
        GstWebRTCSessionDescription* desc = parse(type, usable);
        PromiseWaiter waiter;
        g_signal_emit_by_name(webrtc_, "set-remote-description", desc, waiter.get());
        gst_webrtc_session_description_free(desc);
        waiter.wait(timeout, "Setting the remote description");
        haveRemote_.store(true);
    }

    void addIceCandidate(int sdpMLineIndex, const std::string& candidate) override {
        requireOpen();
        std::string line = candidate.rfind("a=", 0) == 0 ? candidate.substr(2) : candidate;
        if (line.empty()) return;
        if (auto name = sdp::candidateName(line)) {
            webRTCLog().debug("Dropping a remote ICE candidate with the unresolved name {}", *name);
            return;
        }
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(sdpMLineIndex),
                              line.c_str());
    }

    PeerState state() const override { return state_.load(); }
    bool hasRemoteDescription() const override { return haveRemote_.load(); }

    void close() override {
        if (closing_.exchange(true)) return;
        auto self = shared_from_this();
        // The pipeline goes to NULL on the loop thread only; webrtcbin's own threads join there.
        if (loop_->stopped.load() || std::this_thread::get_id() == loop_->threadId_) {
            stopPipeline();
            return;
        }
        try {
            loop_->invoke([self] { self->stopPipeline(); });
        } catch (const std::exception&) {
            stopPipeline();
        }
    }

private:
    static void passBuffer(ReceiveGate& gate, GstBuffer* buffer) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        gate.pass(std::span<const std::uint8_t>(map.data, map.size));
        gst_buffer_unmap(buffer, &map);
    }

    static void holdBeforeSctp(GstElement* element, const std::shared_ptr<ReceiveGate>& gate) {
        if (!madeBy(element, "sctpdec")) return;
        GstPad* sink = gst_element_get_static_pad(element, "sink");
        if (!sink) return;
        gst_pad_add_probe(
            sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            +[](GstPad*, GstPadProbeInfo* info, gpointer d) {
                ReceiveGate& gate = **static_cast<std::shared_ptr<ReceiveGate>*>(d);
                gate.holdWhileFull();
                if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
                    passBuffer(gate, GST_PAD_PROBE_INFO_BUFFER(info));
                } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
                    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
                        passBuffer(gate, gst_buffer_list_get(list, i));
                }
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<ReceiveGate>(gate),
            [](gpointer d) { delete static_cast<std::shared_ptr<ReceiveGate>*>(d); });
        gst_object_unref(sink);
    }

    template <typename F> void withNiceAgent(F&& use) {
        NiceAgent* agent = niceAgentOf(webrtc_);
        if (!agent) throw WebRTCStackError("ICE agent gives no access to its settings");
        try {
            use(agent);
        } catch (...) {
            g_object_unref(agent);
            throw;
        }
        g_object_unref(agent);
    }

    static void restrictTo(NiceAgent* agent, const std::string& address) {
        NiceAddress addr;
        nice_address_init(&addr);
        bool ok = nice_address_set_from_string(&addr, address.c_str()) &&
                  nice_agent_add_local_address(agent, &addr);
        if (!ok) throw WebRTCStackError("Local address not usable: " + address);
    }

    GstWebRTCSessionDescription* parse(SdpType type, const std::string& text) {
        GstSDPMessage* message = nullptr;
        if (gst_sdp_message_new_from_text(text.c_str(), &message) != GST_SDP_OK || !message)
            throw WebRTCStackError("Session description could not be parsed");
        return gst_webrtc_session_description_new(
            type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER,
            message);
    }

    void requireOpen() const {
        if (closing_.load() || !webrtc_) throw WebRTCStackError("Peer connection is closed");
    }

    std::string createDescription(bool offer, std::chrono::milliseconds timeout) {
        requireOpen();
        const char* what = offer ? "Creating the offer" : "Creating the answer";
        GstWebRTCSessionDescription* created = nullptr;
        {
            PromiseWaiter waiter;
            g_signal_emit_by_name(webrtc_, offer ? "create-offer" : "create-answer", nullptr,
                                  waiter.get());
            const GstStructure* reply = waiter.wait(timeout, what);
            if (reply)
                gst_structure_get(reply, offer ? "offer" : "answer",
                                  GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &created, nullptr);
        }
        if (!created) throw WebRTCStackError(std::string(what) + " gave no description");
        gchar* raw = gst_sdp_message_as_text(created->sdp);
        gst_webrtc_session_description_free(created);
        // webrtcbin writes no a=max-message-size, and the far side then assumes 65536.
        std::string text = sdp::withMaxMessageSize(raw ? raw : "");
        g_free(raw);
        {
            std::lock_guard lock(mutex_);
            mid_ = sdp::firstMid(text);
        }
        GstWebRTCSessionDescription* desc = parse(offer ? SdpType::Offer : SdpType::Answer, text);
        PromiseWaiter waiter;
        g_signal_emit_by_name(webrtc_, "set-local-description", desc, waiter.get());
        gst_webrtc_session_description_free(desc);
        waiter.wait(timeout, "Setting the local description");
        return text;
    }

    void localCandidate(int mline, std::string line) {
        std::weak_ptr<PeerConnectionImpl> weak = shared_from_this();
        loop_->post([weak, mline, line = std::move(line)] {
            auto s = weak.lock();
            if (!s || s->closing_.load()) return;
            ++s->candidatesReported_;
            if (s->callbacks_.onLocalCandidate) {
                IceCandidate c;
                c.candidate = line;
                c.sdpMLineIndex = mline;
                {
                    std::lock_guard lock(s->mutex_);
                    c.sdpMid = s->mid_;
                }
                s->callbacks_.onLocalCandidate(c);
            }
            if (s->gatheringComplete_) s->endGathering(false);
        });
    }

    // webrtcbin may report gathering complete before it has handed over the candidates that
    // gathering found (at once when there is no STUN server to wait for): the end marker waits
    // until as many candidates were reported as the ICE agent holds, so that it is always last.
    void gatheringChanged() {
        std::weak_ptr<PeerConnectionImpl> weak = shared_from_this();
        loop_->post([weak] {
            auto s = weak.lock();
            if (!s || s->closing_.load()) return;
            GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
            g_object_get(s->webrtc_, "ice-gathering-state", &state, nullptr);
            if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || s->gatheringComplete_) return;
            s->gatheringComplete_ = true;
            s->endGathering(false);
            // Should the counts never meet (a candidate the element kept to itself), the marker
            // still comes.
            s->loop_->postAfter(std::chrono::seconds(3), [weak] {
                if (auto p = weak.lock(); p && !p->closing_.load()) p->endGathering(true);
            });
        });
    }

    // Loop thread.
    void endGathering(bool anyway) {
        if (gatheringDone_) return;
        if (!anyway && candidatesReported_ < agentCandidateCount()) return;
        gatheringDone_ = true;
        if (!callbacks_.onLocalCandidate) return;
        IceCandidate end;
        end.candidate = "end-of-candidates";
        end.end = true;
        callbacks_.onLocalCandidate(end);
    }

    // The local candidates the ICE agent holds, over all its streams.
    std::size_t agentCandidateCount() {
        if (!webrtc_) return 0;
        NiceAgent* agent = niceAgentOf(webrtc_);
        if (!agent) return 0;
        std::size_t count = 0;
        for (guint stream = 1; stream <= 8; ++stream) {
            GSList* list = nice_agent_get_local_candidates(agent, stream, 1);
            count += g_slist_length(list);
            g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
        }
        g_object_unref(agent);
        return count;
    }

    void connectionChanged() {
        std::weak_ptr<PeerConnectionImpl> weak = shared_from_this();
        loop_->post([weak] {
            auto s = weak.lock();
            if (!s || !s->webrtc_) return;
            GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
            g_object_get(s->webrtc_, "connection-state", &raw, nullptr);
            PeerState now = fromGst(raw);
            if (s->state_.exchange(now) == now) return;
            if (s->callbacks_.onStateChange) s->callbacks_.onStateChange(now);
        });
    }

    void remoteChannel(GstWebRTCDataChannel* channel) {
        g_object_ref(channel);
        auto wrapped = std::make_shared<DataChannelImpl>(loop_, channel, gate_);
        wrapped->connectSignals(true);
        {
            std::lock_guard lock(mutex_);
            channels_.push_back(wrapped);
        }
        std::weak_ptr<PeerConnectionImpl> weak = shared_from_this();
        loop_->post([weak, wrapped] {
            auto s = weak.lock();
            if (s && s->callbacks_.onDataChannel && !s->closing_.load())
                s->callbacks_.onDataChannel(wrapped);
        });
    }

    void stopPipeline() {
        std::vector<std::shared_ptr<DataChannelImpl>> channels;
        {
            std::lock_guard lock(mutex_);
            channels.swap(channels_);
        }
        for (auto& ch : channels)
            ch->markClosed();
        gate_->release();
        if (!pipeline_) return;
        takeDownPipeline(pipeline_);
        pipeline_ = nullptr;
        webrtc_ = nullptr;
        bool wasClosed = state_.exchange(PeerState::Closed) == PeerState::Closed;
        (void)wasClosed;
    }

    std::shared_ptr<GLibLoop> loop_;
    std::shared_ptr<ReceiveGate> gate_;
    PeerCallbacks callbacks_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::mutex mutex_;
    std::string mid_;
    std::vector<std::shared_ptr<DataChannelImpl>> channels_;
    std::atomic<PeerState> state_{PeerState::New};
    std::atomic<bool> haveRemote_{false};
    std::atomic<bool> closing_{false};
    // Loop thread only.
    bool gatheringComplete_ = false; // webrtcbin said so
    bool gatheringDone_ = false;     // the end marker went out
    std::size_t candidatesReported_ = 0;
};

} // namespace

std::shared_ptr<PeerConnection> createStackPeer(WebRTCLoop& loop, const PeerSettings& settings,
                                                PeerCallbacks callbacks) {
    if (auto why = stackUnavailableHere()) throw WebRTCStackError(*why);
    auto peer = std::make_shared<PeerConnectionImpl>(loop, std::move(callbacks));
    peer->start(settings);
    return peer;
}

} // namespace pwk
