#pragma once
// The log line format, kept apart from the writer so it can be checked byte for byte.

#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace pelmor::log {

// Appends one whole line (with its line feed). `now` null: the clock could not be read.
void format_line(std::string& out, const std::timespec* now, Level level, std::string_view message,
                 std::span<const Field> fields, bool colour);

// "2026-12-21T17:25:05.123456Z", with the year rules for years outside 0..9999.
void format_time(std::string& out, const std::timespec& now);

// Escapes so that one event stays one line of valid UTF-8 whatever a library or a peer put in it:
// line feed and carriage return as "\n" and "\r", other control bytes and DEL as "\xNN", U+0080..U+009F
// as "\u{NN}", each byte of invalid UTF-8 as "\xNN". A message keeps its tabs; a `field` (recorded for
// display) escapes them too ("\t").
void append_escaped(std::string& out, std::string_view text, bool field);

}  // namespace pelmor::log
