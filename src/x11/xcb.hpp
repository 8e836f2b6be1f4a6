#pragma once
// Small RAII and error-text helpers over libxcb, shared by the modules that talk to the X server.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace pelmor::x11 {

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
// A reply, event or error that libxcb allocated with malloc.
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Connects to the display that DISPLAY names. On success `screen_number` is the default screen.
// The error text says why, for example "cannot open display: no display named (DISPLAY is not set)".
Result<Connection> connect_display(int& screen_number);

// The screen with this number, or nullptr.
xcb_screen_t* screen_of(xcb_connection_t* c, int screen_number);

// A readable reason for xcb_connection_has_error's code.
std::string connection_error_text(int code);

// "X error 3 (BadWindow) on request 25.0" and the like.
std::string protocol_error_text(const xcb_generic_error_t& error);

// Interns every name in one round trip. Fails when the server refuses one or the connection breaks.
Result<std::vector<xcb_atom_t>> intern_atoms(xcb_connection_t* c, std::span<const std::string_view> names);

// Sends GetInputFocus and waits for its reply: every earlier request has then been processed.
// Fails only when the connection is broken.
Result<void> round_trip(xcb_connection_t* c);

}  // namespace pelmor::x11
