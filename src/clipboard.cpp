#include "clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "logging/log.hpp"
#include "text.hpp"
#include "x11/xcb.hpp"

namespace pelmor {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "pelmor_agent::clipboard";

// How long an owner may take to answer one conversion, and one INCR piece.
constexpr auto kAnswerTimeout = std::chrono::seconds(4);
// How long a requestor may take to fetch one INCR piece from us before the transfer is dropped.
constexpr auto kServeTimeout = std::chrono::seconds(5);
// How long a clipboard manager may take to copy our text at the end of a session.
constexpr auto kHandoverTimeout = std::chrono::seconds(1);
// Texts above this go out in INCR pieces of this size (never above the server's request limit).
constexpr std::size_t kIncrChunk = 256 * 1024;

// Atom names, in the order of the Atom enum.
constexpr std::array<std::string_view, 15> kAtomNames = {
    "CLIPBOARD", "TARGETS", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8",
    "text/plain;charset=UTF-8", "text/plain", "INCR", "ATOM", "CLIPBOARD_MANAGER", "SAVE_TARGETS",
    "PELMOR_CLIPBOARD", "TIMESTAMP", "PELMOR_CLIPBOARD_STAMP"};
enum Atom : std::size_t {
  kClipboard, kTargets, kUtf8String, kString, kText, kMimeUtf8, kMimeUtf8Upper, kMimePlain, kIncr, kAtom,
  kClipboardManager, kSaveTargets, kTransferProperty, kTimestamp, kStampProperty, kAtomCount
};
// This catches a missing or extra name, but not two names in the wrong order.
static_assert(kAtomCount == kAtomNames.size());
using Atoms = std::array<xcb_atom_t, kAtomCount>;

Result<Atoms> intern_all(xcb_connection_t* c) {
  auto atoms = x11::intern_atoms(c, kAtomNames);
  if (!atoms) return atoms.error();
  Atoms out{};
  std::copy(atoms->begin(), atoms->end(), out.begin());
  return out;
}

// The top bit of response_type marks events sent with SendEvent, which is how selection owners
// deliver SelectionNotify. Such an event arrives as 31 + 128 = 159, and the mask brings it back to
// 31.
std::uint8_t event_type(const xcb_generic_event_t* ev) { return ev->response_type & 0x7f; }

// Waits for the next event until `deadline`; nullptr when the deadline passed or the connection broke.
x11::Owned<xcb_generic_event_t> next_event(xcb_connection_t* c, Clock::time_point deadline) {
  for (;;) {
    // The queue is checked before polling because xcb may already have read events from the
    // socket, and poll would not report those. An event that is already queued is therefore
    // returned even when the deadline has passed.
    if (auto* ev = xcb_poll_for_event(c)) return x11::Owned<xcb_generic_event_t>(ev);
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    // One wait is capped at a second. A time-out or an interrupted poll just goes round the loop
    // again, where the connection and the deadline are checked afresh.
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Latin-1 byte values equal their code points, so two UTF-8 bytes are enough for the upper
      // half. 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Latin-1 bytes of a UTF-8 text; characters beyond Latin-1 become '?'.
std::string utf8_to_latin1(std::string_view text) {
  // The loop below trusts each lead byte for the sequence length and reads the following bytes
  // without a bounds check, so malformed input has to be repaired first.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each continuation byte adds six bits. C3 A9 gives (3 << 6) | 0x29 = 0xE9 and is kept as one
    // byte; E2 82 AC gives 0x20AC, which is above 0xFF and becomes a question mark.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    i += len;
  }
  return out;
}

// ---- Reading --------------------------------------------------------------------------------------

struct Reader {
  x11::Connection conn;
  xcb_window_t window = XCB_WINDOW_NONE;
  Atoms atoms{};
  // Where conversions land, and how long the owner has for each answer.
  Atom property = kTransferProperty;
  Clock::duration answer_timeout = kAnswerTimeout;

  xcb_connection_t* c() const { return conn.get(); }

  // The property, deleted as it is read (the deletion is what drives an INCR owner on), up to a little
  // over `max_bytes`: a longer one is left where it is and `over` set.
  Result<x11::Owned<xcb_get_property_reply_t>> take_property(std::size_t max_bytes, bool& over, bool remove = true) {
    // In 32-bit units, one byte more than the bound so that passing it shows.
    constexpr std::uint32_t kAllUnits = UINT32_MAX / 4;
    const std::uint32_t units =
        max_bytes >= std::size_t{kAllUnits} * 4 ? kAllUnits : static_cast<std::uint32_t>(max_bytes / 4 + 1);
    xcb_generic_error_t* raw_error = nullptr;
    x11::Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c(), xcb_get_property(c(), remove ? 1 : 0, window, atoms[property], XCB_GET_PROPERTY_TYPE_ANY, 0, units),
        &raw_error));
    x11::Owned<xcb_generic_error_t> error(raw_error);
    if (!reply) {
      return AgentError::internal("GetProperty failed: " + (error ? x11::protocol_error_text(*error)
                                                                 : x11::connection_error_text(xcb_connection_has_error(c()))));
    }
    over = reply->bytes_after > 0 || bytes_of(*reply).size() > max_bytes;
    return reply;
  }

  static std::string_view bytes_of(const xcb_get_property_reply_t& reply) {
    const auto* data = static_cast<const char*>(xcb_get_property_value(&reply));
    const int len = xcb_get_property_value_length(&reply);
    return std::string_view(data, len > 0 ? static_cast<std::size_t>(len) * (reply.format / 8) : 0);
  }

  struct Data {
    std::string bytes;
    xcb_atom_t type = XCB_ATOM_NONE;  // the property's type, which says how the bytes are encoded
    bool too_large = false;           // the data passed the bound; `bytes` holds what was read before
  };

  // The data of one target: nullopt when the owner cannot give this target. Once the data passes
  // `max_bytes` the transfer stops (an INCR one at the piece that passes it, or before it begins when
  // the owner announces more) and the data comes back marked too large. The owner is left to time
  // the transfer out, which is why the watcher does not ask again for a selection found too large.
  Result<std::optional<Data>> convert(xcb_atom_t target, std::string_view target_name, std::size_t max_bytes) {
    xcb_delete_property(c(), window, atoms[property]);
    xcb_convert_selection(c(), window, atoms[kClipboard], target, atoms[property], XCB_CURRENT_TIME);
    xcb_flush(c());

    bool incremental = false;
    Data data;
    auto deadline = Clock::now() + answer_timeout;
    for (;;) {
      auto ev = next_event(c(), deadline);
      if (!ev) {
        if (const int err = xcb_connection_has_error(c())) {
          return AgentError::internal("X connection broken: " + x11::connection_error_text(err));
        }
        return AgentError::internal("the CLIPBOARD owner did not answer for " + std::string(target_name) + " in time");
      }
      const std::uint8_t type = event_type(ev.get());
      if (!incremental && type == XCB_SELECTION_NOTIFY) {
        const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(ev.get());
        if (n->requestor != window || n->selection != atoms[kClipboard]) continue;
        if (n->property == XCB_ATOM_NONE) return std::optional<Data>();
        bool over = false;
        // Kept until it is known not to be an INCR announcing too much: its deletion starts the transfer.
        auto reply = take_property(max_bytes, over, false);
        if (!reply) return reply.error();
        if ((*reply)->type == atoms[kIncr]) {
          // The owner's lower bound of the size: past the bound, the transfer is not even begun.
          const std::string_view announced = bytes_of(**reply);
          std::uint32_t size = 0;
          if (announced.size() >= 4) std::memcpy(&size, announced.data(), 4);
          if (size > max_bytes) return std::optional<Data>(Data{{}, (*reply)->type, true});
          xcb_delete_property(c(), window, atoms[property]);
          xcb_flush(c());
          incremental = true;
          deadline = Clock::now() + answer_timeout;
          continue;
        }
        const std::string_view bytes = bytes_of(**reply);
        return std::optional<Data>(Data{std::string(bytes.substr(0, std::min(bytes.size(), max_bytes))),
                                        (*reply)->type, over});
      }
      if (incremental && type == XCB_PROPERTY_NOTIFY) {
        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(ev.get());
        if (p->window != window || p->atom != atoms[property] || p->state != XCB_PROPERTY_NEW_VALUE) continue;
        bool over = false;
        auto reply = take_property(max_bytes - data.bytes.size(), over);
        if (!reply) return reply.error();
        const std::string_view piece = bytes_of(**reply);
        if (piece.empty()) return std::optional<Data>(std::move(data));
        data.type = (*reply)->type;
        if (over) {
          data.too_large = true;
          return std::optional<Data>(std::move(data));
        }
        data.bytes.append(piece);
        deadline = Clock::now() + answer_timeout;
      }
    }
  }
};

// The time the owner took the selection (the TIMESTAMP target); none when it does not say.
// Asked on a property of its own, so that an INCR transfer left on the other is not set going, and
// with a short wait, since it is only a hint.
std::optional<std::uint32_t> selection_timestamp(Reader& reader) {
  reader.property = kStampProperty;
  reader.answer_timeout = std::chrono::milliseconds(500);
  auto data = reader.convert(reader.atoms[kTimestamp], kAtomNames[kTimestamp], 4);
  reader.property = kTransferProperty;
  reader.answer_timeout = kAnswerTimeout;
  if (!data || !data->has_value() || (*data)->too_large || (*data)->bytes.size() != 4) return std::nullopt;
  std::uint32_t stamp = 0;
  std::memcpy(&stamp, (*data)->bytes.data(), 4);
  return stamp;
}

Result<ClipboardText> read_clipboard_text(std::size_t max_bytes, const ClipboardText* previous) {
  int screen_number = 0;
  auto conn = x11::connect_display(screen_number);
  if (!conn) return conn.error();
  Reader reader;
  reader.conn = std::move(conn).value();
  xcb_connection_t* c = reader.c();
  auto atoms = intern_all(c);
  if (!atoms) return atoms.error();
  reader.atoms = *atoms;

  x11::Owned<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, reader.atoms[kClipboard]), nullptr));
  if (!owner) return AgentError::internal("GetSelectionOwner failed");
  if (owner->owner == XCB_WINDOW_NONE) return AgentError::internal("CLIPBOARD has no owner");

  const xcb_screen_t* screen = x11::screen_of(c, screen_number);
  reader.window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, reader.window, screen->root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);

  // The selection found too large last time, still held by the same owner since the same moment: the
  // same selection, not asked for again.
  if (previous != nullptr && previous->too_large && previous->owner == owner->owner &&
      selection_timestamp(reader) == previous->timestamp) {
    return *previous;
  }

  static constexpr Atom kTargetsInOrder[] = {kUtf8String, kMimeUtf8, kMimeUtf8Upper, kString, kText, kMimePlain};
  for (const Atom target : kTargetsInOrder) {
    auto data = reader.convert(reader.atoms[target], kAtomNames[target], max_bytes);
    if (!data) return data.error();
    if (!data->has_value()) continue;
    auto& [bytes, type, too_large] = **data;
    if (too_large) {
      ClipboardText over;
      over.too_large = true;
      over.owner = owner->owner;
      over.timestamp = selection_timestamp(reader);
      return over;
    }
    // STRING data is Latin-1, whatever target was asked for (some owners answer every target alike).
    if (target == kString || type == reader.atoms[kString]) return ClipboardText{latin1_to_utf8(bytes)};
    if (!is_valid_utf8(bytes)) {
      return AgentError::internal("the " + std::string(kAtomNames[target]) + " data is not valid UTF-8");
    }
    return ClipboardText{std::move(bytes)};
  }
  return AgentError::internal("the CLIPBOARD owner offers no text");
}

}  // namespace

ClipboardText get_text_within(std::size_t max_bytes, const ClipboardText* previous) {
  auto read = read_clipboard_text(max_bytes, previous);
  if (!read) {
    log::debug(kLogTarget, "clipboard get_text failed", {log::display("error", read.error().text())});
    return {};
  }
  return std::move(read).value();
}

std::optional<std::string> get_text() { return get_text_within(SIZE_MAX).text; }

// ---- Owning ---------------------------------------------------------------------------------------

struct ClipboardOwner::State {
  // Shared with callers, under `mutex`.
  std::mutex mutex;
  // Signalled when a request has been dealt with and when the thread stops; set_text waits on it
  // for either.
  std::condition_variable changed;
  // Holds the newest text alone: a second set_text before the thread wakes replaces the first.
  std::optional<std::string> pending_text;
  std::uint64_t requested = 0;  // set_text calls handed to the thread
  std::uint64_t answered = 0;   // of those, how many the thread has dealt with
  std::string last_error;       // the thread's answer to the latest request; empty on success
  bool stop = false;
  // Set before the thread starts and cleared as its last act. Once it is false, set_text may join
  // the thread and build a new State.
  bool running = false;
  bool owns = false;

  // The thread's own.
  x11::Connection conn;
  xcb_window_t window = XCB_WINDOW_NONE;
  Atoms atoms{};
  // An eventfd that interrupts the thread's poll when a caller has left a request or set stop; -1
  // until open creates it.
  int wake_fd = -1;
  // Serves both as the largest text sent in a single property and as the size of one INCR piece.
  std::size_t chunk = kIncrChunk;
  // Null until a text is set and again after the selection is lost. Transfers hold references of
  // their own, so replacing it does not disturb a transfer in progress.
  std::shared_ptr<const std::string> contents;
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::shared_ptr<const std::string> data;  // the bytes as sent, kept even if the contents change
    std::size_t offset = 0;
    bool finished = false;  // the closing empty piece has been written
    Clock::time_point deadline;
  };
  std::vector<Transfer> transfers;
  // It runs on a raw pointer to this State, so it has to be joined before the State is destroyed.
  std::thread thread;

  ~State() {
    if (wake_fd >= 0) close(wake_fd);
  }

  xcb_connection_t* c() const { return conn.get(); }

  Result<void> open();
  void run();
  void take_request();
  void handle(const xcb_generic_event_t* ev, bool* handed_over);
  void answer(const xcb_selection_request_event_t& request);
  void notify(const xcb_selection_request_event_t& request, xcb_atom_t property);
  void serve_next_piece(const xcb_property_notify_event_t& ev);
  void drop_transfer(std::size_t index);
  void hand_over();
  bool wait_readable(Clock::time_point deadline);
  void wake() const {
    const std::uint64_t one = 1;
    (void)write(wake_fd, &one, sizeof one);
  }
  // For the owner thread, which must not hold the mutex when calling this; the lock is there
  // because owns_selection reads the flag from other threads.
  void set_owns(bool value) {
    std::lock_guard lock(mutex);
    owns = value;
  }
};

Result<void> ClipboardOwner::State::open() {
  int screen_number = 0;
  auto connected = x11::connect_display(screen_number);
  if (!connected) return connected.error();
  conn = std::move(connected).value();
  auto interned = intern_all(c());
  if (!interned) return interned.error();
  atoms = *interned;
  // Stay clear of the server's request size limit (in 4-byte units).
  const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(c())) * 4;
  // The 1024 bytes leave room for the request header. A limit of 65535 units is 262140 bytes and
  // gives pieces of 261116; with a much larger limit kIncrChunk applies.
  chunk = std::min(kIncrChunk, limit > 1024 ? limit - 1024 : 1024);

  const xcb_screen_t* screen = x11::screen_of(c(), screen_number);
  window = xcb_generate_id(c());
  // An unmapped input-only window of one pixel is enough, since it serves merely as the
  // selection's owner and as a place for properties.
  xcb_create_window(c(), XCB_COPY_FROM_PARENT, window, screen->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  // Non-blocking, so neither wake nor the read in wait_readable can hang. Several wakes add up in
  // the counter, and one read clears them all.
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return AgentError::internal("eventfd failed");
  return x11::round_trip(c());
}

bool ClipboardOwner::State::wait_readable(Clock::time_point deadline) {
  // Answers queued by the handlers have to go out before the thread sleeps, or requestors would
  // wait for data that is still in the buffer.
  xcb_flush(c());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd fds[2] = {{xcb_get_file_descriptor(c()), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int n = poll(fds, 2, static_cast<int>(std::clamp<long long>(left, 0, 1000)));
  if (n > 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t count;
    (void)read(wake_fd, &count, sizeof count);
  }
  return n > 0;
}

void ClipboardOwner::State::take_request() {
  std::optional<std::string> text;
  std::uint64_t request = 0;
  {
    std::lock_guard lock(mutex);
    if (!pending_text) return;
    text = std::move(pending_text);
    pending_text.reset();
    // Taking the latest number answers every call so far. If calls 1 and 2 both arrive before the
    // thread wakes, request is 2 and both callers are released with the same result, that of the
    // second text.
    request = requested;
  }
  // The contents are in place before ownership is claimed, so the first request that follows can
  // be answered.
  contents = std::make_shared<const std::string>(std::move(*text));
  xcb_set_selection_owner(c(), window, atoms[kClipboard], XCB_CURRENT_TIME);
  // SetSelectionOwner has no reply of its own, so asking who the owner is shows whether the claim
  // took effect. The mutex is not held during this round trip.
  x11::Owned<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c(), xcb_get_selection_owner(c(), atoms[kClipboard]), nullptr));
  std::string error;
  if (!owner) {
    error = "X connection broken: " + x11::connection_error_text(xcb_connection_has_error(c()));
  } else if (owner->owner != window) {
    error = "the X server did not give this window the CLIPBOARD selection";
  }
  std::lock_guard lock(mutex);
  // The result and the counter change under one lock, so a caller that sees its number answered
  // also sees the matching error.
  owns = error.empty();
  last_error = std::move(error);
  answered = request;
  changed.notify_all();
}

// Tells the requestor that its conversion is finished. A property of NONE means refusal; otherwise
// the property must already have been written, as the requestor may read it as soon as this
// arrives.
void ClipboardOwner::State::notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = request.time;
  n.requestor = request.requestor;
  n.selection = request.selection;
  n.target = request.target;
  n.property = property;
  xcb_send_event(c(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
}

void ClipboardOwner::State::answer(const xcb_selection_request_event_t& request) {
  // Obsolete clients name no property: the target's name serves.
  const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
  const bool ours = request.owner == window && request.selection == atoms[kClipboard] && contents;
  if (!ours) return notify(request, XCB_ATOM_NONE);

  const xcb_atom_t target = request.target;
  if (target == atoms[kTargets]) {
    const xcb_atom_t targets[] = {atoms[kTargets], atoms[kUtf8String], atoms[kString], atoms[kText], atoms[kMimeUtf8]};
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, atoms[kAtom], 32,
                        static_cast<std::uint32_t>(std::size(targets)), targets);
    return notify(request, property);
  }

  std::shared_ptr<const std::string> data;
  xcb_atom_t type = XCB_ATOM_NONE;
  // TEXT lets the owner choose the encoding, so the reply carries the type UTF8_STRING and not
  // TEXT.
  if (target == atoms[kUtf8String] || target == atoms[kText]) {
    data = contents;
    type = atoms[kUtf8String];
  } else if (target == atoms[kMimeUtf8]) {
    data = contents;
    type = atoms[kMimeUtf8];
  } else if (target == atoms[kString]) {
    data = std::make_shared<const std::string>(utf8_to_latin1(*contents));
    type = atoms[kString];
  } else {
    return notify(request, XCB_ATOM_NONE);
  }

  if (data->size() <= chunk) {
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                        static_cast<std::uint32_t>(data->size()), data->data());
    return notify(request, property);
  }
  // Large: announce INCR; each deletion of the property by the requestor asks for the next piece.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Must precede the notification: the requestor may delete the property at once, and without this
  // event mask that first deletion would go unseen and the transfer would stall.
  xcb_change_window_attributes(c(), request.requestor, XCB_CW_EVENT_MASK, &mask);
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
  // This value is the announced size and not text. It is capped because the property holds a
  // single 32-bit number.
  xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, atoms[kIncr], 32, 1, &size);
  transfers.push_back(Transfer{request.requestor, property, type, std::move(data), 0, false, Clock::now() + kServeTimeout});
  notify(request, property);
}

void ClipboardOwner::State::drop_transfer(std::size_t index) {
  const xcb_window_t requestor = transfers[index].requestor;
  transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(index));
  // Our event mask on a window is shared by all transfers to it. It is cleared with the last of
  // them, since clearing it earlier would stop the others.
  const bool more = std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == requestor; });
  if (!more) {
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c(), requestor, XCB_CW_EVENT_MASK, &none);
  }
}

void ClipboardOwner::State::serve_next_piece(const xcb_property_notify_event_t& ev) {
  if (ev.state != XCB_PROPERTY_DELETE) return;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    Transfer& t = transfers[i];
    if (t.requestor != ev.window || t.property != ev.atom) continue;
    if (t.finished) return drop_transfer(i);
    // A text of 600000 bytes with a chunk of 262144 goes out as 262144, 262144 and 75712 bytes.
    // The next deletion finds nothing left, so an empty piece is written as the end mark and the
    // transfer is dropped.
    const std::size_t len = std::min(chunk, t.data->size() - t.offset);
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8,
                        static_cast<std::uint32_t>(len), t.data->data() + t.offset);
    t.offset += len;
    t.finished = len == 0;
    t.deadline = Clock::now() + kServeTimeout;
    if (t.finished) return drop_transfer(i);
    return;
  }
}

// handed_over is null in normal operation. hand_over passes its flag to learn that the clipboard
// manager has replied.
void ClipboardOwner::State::handle(const xcb_generic_event_t* ev, bool* handed_over) {
  switch (event_type(ev)) {
    case XCB_SELECTION_REQUEST:
      answer(*reinterpret_cast<const xcb_selection_request_event_t*>(ev));
      break;
    case XCB_SELECTION_CLEAR: {
      const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(ev);
      if (clear->selection == atoms[kClipboard]) {
        contents.reset();
        set_owns(false);
      }
      break;
    }
    case XCB_PROPERTY_NOTIFY:
      serve_next_piece(*reinterpret_cast<const xcb_property_notify_event_t*>(ev));
      break;
    case XCB_SELECTION_NOTIFY: {
      const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(ev);
      if (handed_over && n->selection == atoms[kClipboardManager]) *handed_over = true;
      break;
    }
    default:
      break;  // errors of requests to requestors that went away, and the like
  }
}

// The contents vanish with this connection, so a running clipboard manager is asked to copy them
// first. Without a manager, or when we do not own the selection, there is nothing to wait for.
void ClipboardOwner::State::hand_over() {
  {
    std::lock_guard lock(mutex);
    if (!owns || !contents) return;
  }
  x11::Owned<xcb_get_selection_owner_reply_t> manager(
      xcb_get_selection_owner_reply(c(), xcb_get_selection_owner(c(), atoms[kClipboardManager]), nullptr));
  if (!manager || manager->owner == XCB_WINDOW_NONE) return;

  // The property names the targets worth keeping; the manager then fetches them from us as usual.
  const xcb_atom_t keep[] = {atoms[kUtf8String], atoms[kString]};
  xcb_change_property(c(), XCB_PROP_MODE_REPLACE, window, atoms[kTransferProperty], atoms[kAtom], 32,
                      static_cast<std::uint32_t>(std::size(keep)), keep);
  xcb_convert_selection(c(), window, atoms[kClipboardManager], atoms[kSaveTargets], atoms[kTransferProperty],
                        XCB_CURRENT_TIME);
  const auto deadline = Clock::now() + kHandoverTimeout;
  bool done = false;
  while (!done && Clock::now() < deadline && !xcb_connection_has_error(c())) {
    while (!done) {
      x11::Owned<xcb_generic_event_t> ev{xcb_poll_for_event(c())};
      if (!ev) break;
      // The manager fetches the text through ordinary selection requests while we wait, so events
      // must go through handle here too; otherwise its request would never be answered.
      handle(ev.get(), &done);
    }
    if (!done) wait_readable(deadline);
  }
  if (!done) log::debug(kLogTarget, "clipboard manager did not take the clipboard over in time");
}

void ClipboardOwner::State::run() {
  for (;;) {
    // Comes before the check of stop, so a text set just before destruction is still claimed and
    // can be offered to the clipboard manager.
    take_request();
    {
      std::lock_guard lock(mutex);
      if (stop) break;
    }
    while (x11::Owned<xcb_generic_event_t> ev{xcb_poll_for_event(c())}) handle(ev.get(), nullptr);
    if (const int err = xcb_connection_has_error(c())) {
      log::debug(kLogTarget, "clipboard owner lost its X connection",
                 {log::display("error", x11::connection_error_text(err))});
      break;
    }
    const auto now = Clock::now();
    // Walks backwards because drop_transfer erases the element; the indexes still to be visited
    // stay valid.
    for (std::size_t i = transfers.size(); i-- > 0;) {
      if (transfers[i].deadline <= now) drop_transfer(i);
    }
    auto deadline = now + std::chrono::seconds(1);
    // Wakes no later than the earliest transfer deadline, so a requestor that stopped fetching is
    // dropped on time.
    for (const auto& t : transfers) deadline = std::min(deadline, t.deadline);
    wait_readable(deadline);
  }
  hand_over();
  xcb_destroy_window(c(), window);
  xcb_flush(c());
  std::lock_guard lock(mutex);
  // Releases callers whose request the loop did not take. They see running false with their number
  // unanswered and report that the owner has stopped.
  running = false;
  owns = false;
  changed.notify_all();
}

ClipboardOwner::ClipboardOwner() = default;

// Blocks until the thread has ended, including up to about a second of waiting for a clipboard
// manager.
ClipboardOwner::~ClipboardOwner() {
  std::lock_guard start(start_mutex_);
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake();
  state_->thread.join();
}

void ClipboardOwner::set_text(std::string text) {
  std::shared_ptr<State> s;
  {
    std::lock_guard start(start_mutex_);
    bool alive = false;
    if (state_) {
      // This lock ends with the block, before the join below: the thread takes the same mutex on
      // its way out.
      std::lock_guard lock(state_->mutex);
      alive = state_->running;
    }
    if (!alive) {
      // First use, or the previous connection broke (the X server went away): start afresh.
      if (state_ && state_->thread.joinable()) state_->thread.join();
      state_.reset();
      auto fresh = std::make_shared<State>();
      if (auto opened = fresh->open(); !opened) {
        log::debug(kLogTarget, "clipboard set_text failed", {log::display("error", opened.error().text())});
        return;
      }
      // Set before the thread exists, so no lock is needed and the thread's own clearing of the
      // flag cannot be overwritten.
      fresh->running = true;
      fresh->thread = std::thread([raw = fresh.get()] { raw->run(); });
      state_ = std::move(fresh);
    }
    // The local reference keeps this State alive while the call waits without start_mutex_, even
    // if another call replaces state_.
    s = state_;
  }

  std::unique_lock lock(s->mutex);
  s->pending_text = std::move(text);
  const std::uint64_t mine = ++s->requested;
  lock.unlock();
  s->wake();
  lock.lock();
  // Settles on an answer to this or a later request, or when the thread stops. After a time-out
  // the text stays pending, and the thread may still take it later.
  const bool settled = s->changed.wait_for(lock, kAnswerTimeout, [&] { return s->answered >= mine || !s->running; });
  std::string error;
  if (!settled) {
    error = "the clipboard owner did not answer in time";
  } else if (s->answered < mine) {
    error = "the clipboard owner has stopped";
  } else {
    error = s->last_error;
  }
  lock.unlock();
  if (!error.empty()) log::debug(kLogTarget, "clipboard set_text failed", {log::display("error", error)});
}

bool ClipboardOwner::owns_selection() const {
  std::lock_guard start(start_mutex_);
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->running && state_->owns;
}

// ---- Watching -------------------------------------------------------------------------------------

namespace {

// The one thread that clipboard reads of watchers run on: a read can block for seconds, which must
// not hold up a runtime worker. Never destroyed, so a read finishing at exit finds it still there.
class ReaderThread {
 public:
  // Created on first use and deliberately left allocated. The initialisation of a local static is
  // thread-safe, so concurrent first calls get the same object.
  static ReaderThread& instance() {
    static ReaderThread* thread = new ReaderThread();
    return *thread;
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  ReaderThread() : thread_([this] { run(); }) { thread_.detach(); }
  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs with the mutex released, so post does not block behind a slow clipboard read.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  // Declared last because members are initialised in order: the thread uses the mutex, the
  // condition and the queue as soon as it starts.
  std::thread thread_;
};

// get_text_within on the reader thread; the awaiting coroutine resumes on its own executor.
boost::asio::awaitable<ClipboardText> get_text_on_reader_thread(std::size_t max_bytes,
                                                               std::optional<ClipboardText> previous) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(ClipboardText)>(
      [max_bytes, previous = std::move(previous)](auto handler) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        ReaderThread::instance().post([shared, work, max_bytes, previous]() mutable {
          auto text = get_text_within(max_bytes, previous ? &*previous : nullptr);
          auto executor = work.get_executor();
          boost::asio::post(executor, [shared, text = std::move(text)]() mutable { (*shared)(std::move(text)); });
          work.reset();
        });
      },
      boost::asio::use_awaitable);
}

constexpr auto kWatchPeriod = std::chrono::seconds(1);

// The largest text the channel could carry: a selection with more data than this can never be sent, so
// its read is stopped there. Zero when the channel is gone.
std::size_t read_bound(const std::weak_ptr<ClipboardChannel>& channel) {
  auto peer = channel.lock();
  return peer ? peer->max_message_size() : 0;
}

}  // namespace

rt::awaitable<void> clipboard_watch_task(std::weak_ptr<ClipboardChannel> channel, rt::CancellationToken stop) {
  std::size_t bound = read_bound(channel);
  if (bound == 0) co_return;
  ClipboardText initial = co_await get_text_on_reader_thread(bound, std::nullopt);
  std::string last = std::move(initial.text).value_or(std::string());
  // The selection last found too large: not asked for again while it stays, and logged once.
  std::optional<ClipboardText> last_too_large;
  if (initial.too_large) last_too_large = initial;
  rt::Interval interval(co_await boost::asio::this_coro::executor, kWatchPeriod);
  for (;;) {
    const auto woke = co_await rt::first_of(interval.tick(), stop.cancelled());
    if (woke.index() == 1) break;
    bound = read_bound(channel);
    if (bound == 0) break;

    ClipboardText read = co_await get_text_on_reader_thread(bound, last_too_large);
    if (stop.is_cancelled()) break;
    if (read.too_large) {
      if (!last_too_large || !last_too_large->same_selection(read)) {
        log::debug(kLogTarget, "clipboard text too large for the channel; not sent", {log::unum("limit", bound)});
      }
      last_too_large = std::move(read);
      continue;
    }
    if (!read.text || *read.text == last) continue;
    last_too_large.reset();
    last = std::move(*read.text);

    auto peer = channel.lock();
    if (!peer) break;
    std::string message = clipboard_message(last);
    if (message.size() > peer->max_message_size()) {
      log::debug(kLogTarget, "clipboard text too large for the channel; not sent",
                 {log::unum("bytes", message.size()), log::unum("limit", peer->max_message_size())});
      continue;
    }
    const Result<void> sent = co_await peer->send_clipboard(std::move(message));
    if (!sent) break;
  }
}

ClipboardWatch::ClipboardWatch(rt::Executor executor) : executor_(std::move(executor)) {}

// Requests the stop without waiting for it. The task has its own channel reference and stop token,
// so it does not use this object while it winds down.
ClipboardWatch::~ClipboardWatch() { stop_.cancel(); }

void ClipboardWatch::on_channel_open(std::weak_ptr<ClipboardChannel> channel) {
  // One watcher at a time: while one is running, a further channel is not taken up.
  if (running()) return;
  task_ = rt::spawn(executor_, clipboard_watch_task(std::move(channel), stop_), "clipboard watcher");
}

bool ClipboardWatch::running() const { return !task_.is_finished(); }

json::Value json_string_value(std::string_view text) { return json::Value::string(std::string(text)); }

std::string clipboard_message(std::string_view text) {
  return json::write(json::sorted_object({{"type", json_string_value("clipboard")}, {"text", json_string_value(text)}}));
}

}  // namespace pelmor
