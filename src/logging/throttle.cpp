#include "logging/throttle.hpp"

#include "text.hpp"

namespace pelmor::log {

std::string cut(std::string_view text) { return clip_for_display(text, kCutTextBytes); }

void RateLimiter::roll_locked(Clock::time_point now, std::uint64_t& out) {
  if (started_ && now - interval_start_ < interval_) return;
  started_ = true;
  interval_start_ = now;
  written_ = 0;
  out += held_;
  held_ = 0;
}

RateLimiter::Verdict RateLimiter::admit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Verdict verdict;
  roll_locked(now, verdict.dropped);
  if (written_ < burst_) {
    ++written_;
    verdict.write = true;
  } else {
    ++held_;
  }
  return verdict;
}

std::uint64_t RateLimiter::take_overdue(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (held_ == 0) return 0;
  std::uint64_t out = 0;
  roll_locked(now, out);
  return out;
}

std::uint64_t RateLimiter::take_dropped() {
  std::lock_guard lock(mutex_);
  const std::uint64_t out = held_;
  held_ = 0;
  return out;
}

}  // namespace pelmor::log

namespace pelmor::log {

void warn_limited(RateLimiter& limiter, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields) {
  if (!enabled(Level::Warn, target)) return;
  const RateLimiter::Verdict verdict = limiter.admit();
  if (verdict.dropped != 0) event(Level::Warn, target, message, {unum("not_logged", verdict.dropped)});
  if (verdict.write) event(Level::Warn, target, message, fields);
}

}  // namespace pelmor::log
