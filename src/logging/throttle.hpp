#pragma once
// Keeping what a peer sends from flooding the log: long texts are cut, repeated lines are counted
// instead of written.
//
//   static log::RateLimiter limiter;  // the first 5 a minute, then a count
//   log::warn_limited(limiter, kTarget, "multi_stream_offer apply failed", {log::display("error", ...)});

#include <chrono>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace pelmor::log {

// The most of a peer's text (an id, a frame body, an error text built from one) that a log line or an
// error text quotes.
inline constexpr std::size_t kCutTextBytes = 512;

// At most kCutTextBytes of the text, cut on a character boundary, invalid UTF-8 replaced by U+FFFD,
// "…" appended when anything was cut.
std::string cut(std::string_view text);

// Lets the first `burst` events of each interval through and counts the others. The count of an
// interval is handed out with the first event after it (or by take_overdue / take_dropped), so a
// flood costs `burst` + 1 lines an interval whatever its rate. Safe to share between threads.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultBurst = 5;
  static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(60);

  struct Verdict {
    bool write = false;          // write this event's line
    std::uint64_t dropped = 0;   // events held back before this one: report them first (0: none)
  };

  explicit RateLimiter(std::size_t burst = kDefaultBurst, Clock::duration interval = kDefaultInterval)
      : burst_(burst), interval_(interval) {}

  Verdict admit(Clock::time_point now = Clock::now());
  // The count held back in an interval that has run out (0 while it runs or when nothing was held).
  std::uint64_t take_overdue(Clock::time_point now = Clock::now());
  // The count held back so far, whatever the interval (at the end of whoever logs).
  std::uint64_t take_dropped();

 private:
  // Starts a new interval when the current one has run out; the count of the old one goes to `out`.
  void roll_locked(Clock::time_point now, std::uint64_t& out);

  const std::size_t burst_;
  const Clock::duration interval_;
  std::mutex mutex_;
  bool started_ = false;
  Clock::time_point interval_start_{};
  std::size_t written_ = 0;
  std::uint64_t held_ = 0;
};

// A WARN through the limiter: the first few of an interval as they are; before the first one let
// through after a flood, one line of the same message whose only field is `not_logged` (how many
// were held back).
void warn_limited(RateLimiter& limiter, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {});

}  // namespace pelmor::log
