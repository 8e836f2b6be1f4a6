#pragma once
// The local X11 CLIPBOARD selection: reading its text, owning it for the viewer's text for the length of
// a session, and the watcher that sends local changes to the viewer. PRIMARY is never touched.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard_channel.hpp"
#include "json/value.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"

namespace pelmor {

// Reads the text of CLIPBOARD from whichever client owns it (this process's own owner included).
// Targets are tried in order UTF8_STRING, "text/plain;charset=utf-8", "text/plain;charset=UTF-8",
// STRING, TEXT, "text/plain"; the first owner answer that carries data wins. Data of type STRING is
// Latin-1, anything else must be UTF-8. Blocks: each target may take up to 4 s, and the read gives
// up at the first target the owner does not answer, so keep it off the runtime's workers.
// Absent when there is no owner, no text, no answer or invalid UTF-8 (logged at DEBUG).
std::optional<std::string> get_text();

// What a read bounded in bytes found.
struct ClipboardText {
  std::optional<std::string> text;  // none: no owner, no text, invalid UTF-8, or too large
  // The owner's data passed the bound: the transfer was stopped there (INCR ones included; one the
  // owner announces larger is not begun) and nothing more was read.
  bool too_large = false;
  // When too large: which selection it was (its owner's window, and the time the owner took it when
  // the owner tells it through TIMESTAMP).
  std::uint32_t owner = 0;
  std::optional<std::uint32_t> timestamp;

  bool same_selection(const ClipboardText& other) const {
    return too_large && other.too_large && owner == other.owner && timestamp == other.timestamp;
  }
};

// get_text, reading at most about `max_bytes` of the owner's data (a little more for the last INCR
// piece asked for). With `previous` a result that was too large: while the same owner holds CLIPBOARD
// since the same time (or, for an owner that does not tell the time, holds it at all), `previous` is
// given back without the data being asked for again.
ClipboardText get_text_within(std::size_t max_bytes, const ClipboardText* previous = nullptr);

// The session's owner of CLIPBOARD: its own X connection, window and thread, opened on the first
// set_text. It answers other clients' requests (TARGETS, UTF8_STRING, STRING, TEXT,
// "text/plain;charset=utf-8", large texts through INCR) until another client takes the selection. When
// it is destroyed at the end of the session while still owning CLIPBOARD, it first asks the desktop's
// clipboard manager (CLIPBOARD_MANAGER, SAVE_TARGETS) to take a copy, waiting up to a second.
class ClipboardOwner {
 public:
  ClipboardOwner();
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  // Makes `text` the CLIPBOARD contents; returns once this owner holds the selection. Failures are
  // logged at DEBUG ("clipboard set_text failed") and dropped. Safe to call from any thread.
  void set_text(std::string text);

  // Whether the selection is still this owner's (false before the first set_text and after another
  // client took it over).
  bool owns_selection() const;

  struct State;

 private:
  mutable std::mutex start_mutex_;
  std::shared_ptr<State> state_;
};

// Watches the local clipboard once a second and sends each new text to the viewer. The first read sets
// the starting point (not sent); a failed read (no owner, no text, an image) counts as "no change"; a
// message larger than the channel carries is skipped. Each read stops once the data passes the
// channel's message limit (the viewer could never get it), and such a selection is logged once
// (DEBUG "clipboard text too large for the channel; not sent"), not at every tick. Reads run on a dedicated thread, never on the
// caller's executor. Ends when `stop` is cancelled, when the channel's owner is gone (it holds no
// strong reference), or when a send fails.
rt::awaitable<void> clipboard_watch_task(std::weak_ptr<ClipboardChannel> channel, rt::CancellationToken stop);

// The session's one watcher: started at the first opening of the viewer's clipboard channel (again
// after it ended), stopped when the session lets go of it.
class ClipboardWatch {
 public:
  explicit ClipboardWatch(rt::Executor executor);
  ~ClipboardWatch();
  ClipboardWatch(const ClipboardWatch&) = delete;
  ClipboardWatch& operator=(const ClipboardWatch&) = delete;

  // Starts the watcher unless one is running.
  void on_channel_open(std::weak_ptr<ClipboardChannel> channel);
  bool running() const;

 private:
  rt::Executor executor_;
  rt::CancellationToken stop_;
  rt::TaskHandle task_;
};

// A JSON string value holding a copy of `text`.
json::Value json_string_value(std::string_view text);

// The clipboard message: {"text":...,"type":"clipboard"}, compact, keys in byte order, non-ASCII unescaped.
std::string clipboard_message(std::string_view text);

}  // namespace pelmor
