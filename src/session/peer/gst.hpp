#pragma once
// Inside the peer only: GStreamer ownership, its one-time start, promises as awaitables and signal
// connections that keep their data alive. Includes GStreamer; public headers must not include it.

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "buffer_pool.hpp"
#include "error.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"

namespace pelmor::peer {

// "<step>: <message>", the form of every error the session returns.
AgentError step_error(std::string_view step, std::string_view message);

struct GstObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
struct StructureFree {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, GstObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// The error's message (or `fallback`), freeing the error.
std::string take_error_message(GError* error, std::string_view fallback);

// Initialises GStreamer once and bridges its log; later calls give the first outcome.
Result<void> ensure_gstreamer();

SharedBytes copy_bytes(const void* data, std::size_t size);

// ---- signal data: a shared_ptr per connection, freed with the connection ----------------------

template <class T>
void delete_shared(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<T>*>(data);
}

template <class T>
void delete_shared_notify(gpointer data) {
  delete static_cast<std::shared_ptr<T>*>(data);
}

template <class T>
T& binding(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}

template <class T, class Callback>
void connect(gpointer instance, const char* signal, Callback callback, const std::shared_ptr<T>& data) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new std::shared_ptr<T>(data), delete_shared<T>,
                        GConnectFlags(0));
}

// ---- promises ---------------------------------------------------------------------------------

struct PromiseOutcome {
  bool replied = false;
  StructurePtr reply;
};

// Starts an operation that answers through a GstPromise and resumes the awaiting coroutine on its
// own executor once the promise is settled. The change callback runs on webrtcbin's thread and only
// posts; nothing ever waits for the promise.
template <class Start>
rt::awaitable<PromiseOutcome> run_promise(Start start) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(PromiseOutcome)>(
      [](auto handler, Start start) {
        using Handler = decltype(handler);
        struct Waiter {
          explicit Waiter(Handler h) : handler(std::move(h)) {}
          Handler handler;
          std::atomic<bool> done{false};
          void finish(PromiseOutcome outcome) {
            if (done.exchange(true)) return;
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [h = std::move(handler), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
          }
        };
        auto* waiter = new Waiter(std::move(handler));
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* p, gpointer data) {
              PromiseOutcome outcome;
              // The promise is settled when this runs, so this returns at once.
              outcome.replied = gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED;
              if (outcome.replied) {
                if (const GstStructure* reply = gst_promise_get_reply(p)) outcome.reply.reset(gst_structure_copy(reply));
              }
              static_cast<Waiter*>(data)->finish(std::move(outcome));
            },
            waiter,
            [](gpointer data) {
              auto* w = static_cast<Waiter*>(data);
              w->finish(PromiseOutcome{});  // never settled: the element dropped it
              delete w;
            });
        start(promise);
        gst_promise_unref(promise);
      },
      boost::asio::use_awaitable, std::move(start));
}


// The failure a settled promise carries, if any.
std::optional<std::string> promise_failure(const PromiseOutcome& outcome);

// "application/x-rtp" H.264 caps at 90 kHz with this payload type.
CapsPtr rtp_h264_caps(int payload_type);

std::string missing_element(const char* factory);

}  // namespace pelmor::peer
