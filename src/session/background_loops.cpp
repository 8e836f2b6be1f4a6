#include "session/background_loops.hpp"

#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <string>

#include "logging/log.hpp"

namespace pelmor {
namespace {

// A float as its shortest text ("250.1", not the double's 250.10000610351562).
log::Field float_field(std::string_view name, float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return log::display(name, std::move(text));
}

log::Field profile_field(std::string_view name, QualityProfile profile) {
  return log::display(name, std::string(quality_profile_name(profile)));
}

}  // namespace

QualityProfile propose_profile(const BandwidthSample& s) noexcept {
  if (s.rtt_ms > 250.0f) return QualityProfile::WssFallback;
  if (s.impairment > 8.0f) return QualityProfile::WssFallback;
  if (s.bwe_bps < 1'000'000) return QualityProfile::Low;
  if (s.bwe_bps < 3'500'000) return QualityProfile::Balanced;
  if (s.bwe_bps > 8'000'000 && s.impairment < 1.0f) return QualityProfile::High;
  return QualityProfile::Balanced;
}

void AutoBweAdapter::adopt(std::uint8_t cell) noexcept {
  if (cell == current_profile_) return;
  current_profile_ = cell;
  pending_proposal_ = kNoProposal;
}

std::optional<QualityProfile> AutoBweAdapter::evaluate(const BandwidthSample& sample) {
  last_sample_ = sample;
  const QualityProfile proposal = propose_profile(sample);
  const std::uint8_t number = quality_profile_number(proposal);
  if (number != pending_proposal_ || number == current_profile_) {
    pending_proposal_ = number;
    log::trace(kManagerTarget, "auto-bwe stats observed (no profile change)", {profile_field("proposed", proposal)});
    return std::nullopt;
  }
  current_profile_ = number;
  log::info(kManagerTarget, "AUTO BWE adapter requests profile change",
            {profile_field("target", proposal), log::unum("bwe_bps", last_sample_.bwe_bps),
             float_field("rtt_ms", last_sample_.rtt_ms)});
  return proposal;
}

rt::awaitable<void> auto_bwe_loop(std::shared_ptr<BandwidthLink> link, rt::CancellationToken token,
                                  std::chrono::steady_clock::duration period) {
  rt::Interval interval(co_await boost::asio::this_coro::executor, period);
  AutoBweAdapter adapter;
  for (;;) {
    const auto woke = co_await rt::first_of(interval.tick(), token.cancelled());
    if (woke.index() == 1) break;

    const std::optional<std::uint8_t> cell = co_await link->profile_number();
    if (!cell || *cell >= kQualityProfileCount) continue;  // no active session
    adapter.adopt(*cell);

    SharedStatsSource source = co_await link->stats_source();
    if (!source) continue;  // nothing to judge by: the session's profile stands
    auto sampled = co_await rt::first_of(source->sample(), token.cancelled());
    if (sampled.index() == 1) break;
    const std::optional<BandwidthSample> sample = std::get<0>(std::move(sampled));
    if (!sample) continue;

    const std::optional<QualityProfile> target = adapter.evaluate(*sample);
    if (target) co_await link->change_quality(*target);
  }
  log::debug(kManagerTarget, "auto-bwe polling loop cancelled");
}

rt::awaitable<void> reconnect_watchdog(rt::CancellationToken token, std::chrono::steady_clock::duration period) {
  rt::Interval interval(co_await boost::asio::this_coro::executor, period);
  for (;;) {
    const auto woke = co_await rt::first_of(interval.tick(), token.cancelled());
    if (woke.index() == 1) break;
    log::trace(kManagerTarget, "signaling reconnect watchdog tick (no active client)");
  }
  log::debug(kManagerTarget, "signaling reconnect watchdog cancelled");
}

}  // namespace pelmor
