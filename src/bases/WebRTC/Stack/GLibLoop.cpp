#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <mutex>

#include <glib.h>

#include "bases/WebRTC/Stack/WebRTCInternal.h"

namespace pwk {

namespace {

struct Task {
    std::function<void()> run;
};

gboolean runTask(gpointer data) {
    auto* task = static_cast<Task*>(data);
    try {
        task->run();
    } catch (const std::exception& e) {
        webRTCLog().error("WebRTC loop task failed: {}", e.what());
    } catch (...) {
        webRTCLog().error("WebRTC loop task failed");
    }
    return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }

} // namespace

GLibLoop::GLibLoop() {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
}

GLibLoop::~GLibLoop() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

void GLibLoop::post(std::function<void()> task) {
    if (stopped.load()) return;
    // An idle source, never g_main_context_invoke: invoke runs at once when the caller owns the
    // context, which would run a callback inside the stack's own signal emission.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runTask, new Task{std::move(task)}, deleteTask);
    g_source_attach(source, context);
    g_source_unref(source);
}

std::shared_ptr<WebRTCLoop::Impl> startGLibLoop() {
    ensureGstInit();
    auto impl = std::make_shared<GLibLoop>();
    std::promise<void> started;
    auto ready = started.get_future();
    impl->thread = std::jthread([impl, &started] {
        // Not pushed as the thread's default context: webrtcbin and libnice made in a callback
        // here would attach their own sources to it, and their packets would then wait for our
        // callbacks (and the stack's ordering of sends breaks).
        impl->threadId_ = std::this_thread::get_id();
        // The promise is set from inside the running loop so that post() from here on is served.
        impl->post([&started] { started.set_value(); });
        g_main_loop_run(impl->loop);
    });
    ready.wait();
    return impl;
}

void GLibLoop::stop() {
    stopped.store(true);
    g_main_loop_quit(loop);
    // Never stopped on its own thread: the owner outlives its callbacks.
    if (thread.joinable()) thread.join();
}

void GLibLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    if (stopped.load()) return;
    GSource* source =
        g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, delay.count())));
    g_source_set_callback(source, runTask, new Task{std::move(task)}, deleteTask);
    g_source_attach(source, context);
    g_source_unref(source);
}

void GLibLoop::invoke(const std::function<void()>& task) {
    if (std::this_thread::get_id() == threadId_) {
        task();
        return;
    }
    if (stopped.load()) throw WebRTCStackError("WebRTC loop has stopped");
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    post([done, &task] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    // A stopped loop drops the task and with it the promise, which breaks it.
    try {
        result.get();
    } catch (const std::future_error&) {
        throw WebRTCStackError("WebRTC loop has stopped");
    }
}

} // namespace pwk
