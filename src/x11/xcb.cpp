/*
 * Opens the X display and turns libxcb failures into text. A failure has one of two sources: the
 * connection itself, whose state code connection_error_text explains, or a single request the
 * server refused, which protocol_error_text explains. connect_display checks both the connection
 * and its screen, so the other functions can work on what it returns. Replies and errors are held
 * in Owned, which frees them.
 */
#include "x11/xcb.hpp"

#include <cstdlib>

#include <cstdio>

namespace pelmor::x11 {

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "cannot talk to the X server (unreachable, refused the connection, or gone)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "connection closed: an X extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "connection closed: out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "connection closed: request longer than the X server accepts";
    // libxcb reports a missing and a malformed display name with the same code, so the environment
    // tells them apart.
    case XCB_CONN_CLOSED_PARSE_ERR: {
      const char* display = std::getenv("DISPLAY");
      if (display == nullptr || *display == '\0') return "no display named (DISPLAY is not set)";
      return "the display name in DISPLAY cannot be parsed";
    }
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "X11 screen index out of range";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "connection closed: file-descriptor passing failed";
    default:
      return "connection error " + std::to_string(code);
  }
}

Result<Connection> connect_display(int& screen_number) {
  screen_number = 0;
  Connection c(xcb_connect(nullptr, &screen_number));
  // xcb_connect returns an object even on failure; Connection disconnects it on the early return,
  // which frees it.
  if (const int err = xcb_connection_has_error(c.get()); err != 0) {
    return AgentError::internal("cannot open display: " + connection_error_text(err));
  }
  if (screen_of(c.get(), screen_number) == nullptr) {
    return AgentError::internal("cannot open display: " + connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
  }
  return c;
}

xcb_screen_t* screen_of(xcb_connection_t* c, int screen_number) {
  if (screen_number < 0) return nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Screens vary in length in the setup data, so they can't be indexed; xcb_screen_next steps over
  // one and lowers rem.
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == screen_number) return it.data;
  }
  return nullptr;
}

std::string protocol_error_text(const xcb_generic_error_t& error) {
  static constexpr const char* kNames[] = {
      "Success", "BadRequest", "BadValue", "BadWindow", "BadPixmap", "BadAtom", "BadCursor", "BadFont",
      "BadMatch", "BadDrawable", "BadAccess", "BadAlloc", "BadColor", "BadGC", "BadIDChoice", "BadName",
      "BadLength", "BadImplementation"};
  // Core errors are 0 to 17, for example 3 gives BadWindow; higher codes have no entry in the
  // table.
  const char* name = error.error_code < std::size(kNames) ? kNames[error.error_code] : "extension error";
  char buf[128];
  std::snprintf(buf, sizeof buf, "X error %u (%s) on request %u.%u", unsigned{error.error_code}, name,
                unsigned{error.major_code}, unsigned{error.minor_code});
  return buf;
}

Result<std::vector<xcb_atom_t>> intern_atoms(xcb_connection_t* c, std::span<const std::string_view> names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (auto name : names) {
    // Requests go out before any reply is read, so the names share one wait; 0 creates an atom
    // that does not exist yet.
    cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  }
  std::vector<xcb_atom_t> atoms;
  atoms.reserve(names.size());
  std::string failure;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    xcb_generic_error_t* raw_error = nullptr;
    // Replies are collected even after a failure, as unread ones would stay queued in the
    // connection; the first failure is the one reported.
    Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], &raw_error));
    Owned<xcb_generic_error_t> error(raw_error);
    if (!reply && failure.empty()) {
      // No reply and no error means the connection broke.
      failure = "InternAtom " + std::string(names[i]) + " failed: " +
                (error ? protocol_error_text(*error) : connection_error_text(xcb_connection_has_error(c)));
    }
    atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
  }
  if (!failure.empty()) return AgentError::internal(failure);
  return atoms;
}

Result<void> round_trip(xcb_connection_t* c) {
  Owned<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!reply) return AgentError::internal(connection_error_text(xcb_connection_has_error(c)));
  return ok();
}

}  // namespace pelmor::x11
