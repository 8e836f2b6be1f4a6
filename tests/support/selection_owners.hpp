#pragma once
// X clients that own or serve selections for the clipboard tests, each answering on a thread of its own.

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace pelmor::testing {

// Another X client that answers selection requests on a thread of its own.
class SelectionClient {
 public:
  explicit SelectionClient(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
  }
  virtual ~SelectionClient() { xcb_disconnect(c_); }

 protected:
  // Starts the thread; the subclass's destructor calls stop().
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_ = true;
    thread_.join();
  }
  virtual void handle(const xcb_generic_event_t& ev) = 0;

  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> r(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr), &free);
    return r->atom;
  }
  void own(xcb_atom_t selection) {
    xcb_set_selection_owner(c_, window_, selection, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  xcb_generic_event_t* wait_event() {
    while (!stop_) {
      if (auto* ev = xcb_poll_for_event(c_)) return ev;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      poll(&p, 1, 20);
    }
    return nullptr;
  }
  void reply(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = property;
    n.time = req.time;
    xcb_send_event(c_, 0, req.requestor, 0, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0;

 private:
  void run() {
    while (auto* ev = wait_event()) {
      handle(*ev);
      free(ev);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An owner of CLIPBOARD that gives `size` bytes of UTF8_STRING in INCR pieces of `piece` bytes,
// announcing `announced` as the size, and counts the bytes it handed out. Any other target is refused.
class CountingIncrOwner : public SelectionClient {
 public:
  CountingIncrOwner(const std::string& display, std::size_t size, std::size_t piece, std::uint32_t announced)
      : SelectionClient(display), size_(size), piece_(piece), announced_(announced) {
    incr_ = atom("INCR");
    own(clipboard_);
    start();
  }
  ~CountingIncrOwner() override { stop(); }
  std::atomic<std::size_t> served{0};  // bytes of pieces written
  std::atomic<int> requests{0};

 private:
  void handle(const xcb_generic_event_t& ev) override {
    const std::uint8_t type = ev.response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
      const auto req = *reinterpret_cast<const xcb_selection_request_event_t*>(&ev);
      if (req.target != utf8_) return reply(req, XCB_ATOM_NONE);
      ++requests;
      requestor_ = req.requestor;
      property_ = req.property;
      offset_ = 0;
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c_, requestor_, XCB_CW_EVENT_MASK, &mask);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor_, property_, incr_, 32, 1, &announced_);
      return reply(req, req.property);
    }
    if (type != XCB_PROPERTY_NOTIFY) return;
    const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
    if (p.window != requestor_ || p.atom != property_ || p.state != XCB_PROPERTY_DELETE || offset_ > size_) return;
    // Deleted: the requestor wants the next piece (after the last one, the empty end).
    const std::size_t n = std::min(piece_, size_ - offset_);
    const std::string bytes(n, 'x');
    // A requestor that went away deletes its properties too: that piece goes nowhere.
    xcb_generic_error_t* error = xcb_request_check(
        c_, xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, requestor_, property_, utf8_, 8,
                                        static_cast<std::uint32_t>(n), bytes.data()));
    if (error != nullptr) {
      free(error);
      offset_ = size_ + 1;
      return;
    }
    served += n;
    offset_ = n == 0 ? size_ + 1 : offset_ + n;
  }

  std::size_t size_, piece_;
  std::uint32_t announced_;
  xcb_atom_t incr_ = 0, property_ = 0;
  xcb_window_t requestor_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace pelmor::testing
