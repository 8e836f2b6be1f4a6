#pragma once
// The log line format, kept apart from the writer so it can be checked byte for byte.

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace pelmor::log {

// Appends one whole line (with its line feed). `now` null: the clock could not be read.
void format_line(std::string& out, const std::timespec* now, Level level, std::string_view message,
                 std::initializer_list<Field> fields, bool colour);

// "2026-12-21T17:25:05.123456Z", with the year rules for years outside 0..9999.
void format_time(std::string& out, const std::timespec& now);

// The message's escapes: BEL, BS, FF, ESC and DEL as "\xNN", U+0080..U+009F as "\u{NN}".
// `line_breaks` also escapes line feed and carriage return (fields recorded for display).
void append_escaped(std::string& out, std::string_view text, bool line_breaks);

}  // namespace pelmor::log
