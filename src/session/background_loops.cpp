/*
 * Starts the session manager's two periodic coroutines and holds the rule that turns link
 * measurements into quality changes. On a tick the bandwidth loop reads the session's profile
 * number, brings the adapter in line with it, samples the statistics source and lets the adapter
 * decide. A decision goes back through change_quality, which stores a number in the session's
 * profile cell. The loop reaches the manager through BandwidthLink, whose calls take the inner
 * lock for themselves, so no lock is held while a tick or a sample is awaited.
 */
#include "session/background_loops.hpp"

#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <string>

#include "logging/log.hpp"
#include "session/manager.hpp"

namespace pelmor {
namespace {

// A float as its shortest text ("250.1", not the double's 250.10000610351562).
log::Field float_field(std::string_view name, float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // std::to_chars writes no terminator, so the text is cut at the end it returns.
  std::string text(buf, ec == std::errc() ? end : buf);
  // 50 prints as "50" and becomes "50.0"; the search also finds the exponent's 'e' and the 'n' of
  // "inf" and "nan", which stay as they are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return log::display(name, std::move(text));
}

log::Field profile_field(std::string_view name, QualityProfile profile) {
  return log::display(name, std::string(quality_profile_name(profile)));
}

// The bandwidth loop's view of the manager: its copy of the handles and the inner lock, briefly.
class ManagerBandwidthLink final : public BandwidthLink {
 public:
  explicit ManagerBandwidthLink(SessionManager manager) : manager_(std::move(manager)) {}

  rt::awaitable<std::optional<std::uint8_t>> profile_number() override {
    auto inner = co_await manager_.state->lock();
    if (!inner->profile_cell) co_return std::nullopt;
    co_return inner->profile_cell->load();
  }
  rt::awaitable<SharedStatsSource> stats_source() override {
    auto inner = co_await manager_.state->lock();
    co_return inner->stats_source;
  }
  rt::awaitable<void> change_quality(QualityProfile profile) override {
    // change_quality takes the inner lock itself, so none may be held here.
    auto change = manager_.change_quality(profile);
    co_await std::move(change);
  }

 private:
  SessionManager manager_;
};

}  // namespace

rt::awaitable<void> SessionManager::start_background_loops() {
  auto start = start_background_loops(BackgroundLoopPeriods{});
  co_await std::move(start);
}

rt::awaitable<void> SessionManager::start_background_loops(BackgroundLoopPeriods periods) {
  // The caller holds the outer lock; only the inner one is taken here.
  auto inner = co_await state->lock();
  // A second start would put two bandwidth loops on the same profile cell, each with its own
  // adapter.
  if (!inner->loop_handles.empty()) {
    log::debug(kManagerTarget, "background loops already running; start_background_loops is a no-op");
    co_return;
  }
  // Both loops get a copy of this one token, so a single cancellation ends both.
  if (!inner->loop_token) inner->loop_token.emplace();
  const rt::CancellationToken token = *inner->loop_token;
  // rt::spawn starts through a post, so the loops wait for the inner lock only after it is released.
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  auto link = std::make_shared<ManagerBandwidthLink>(clone_handles());
  inner->loop_handles.push_back(rt::spawn(ex, auto_bwe_loop(std::move(link), token, periods.bandwidth), "auto_bwe_loop"));
  inner->loop_handles.push_back(rt::spawn(ex, reconnect_watchdog(token, periods.watchdog), "reconnect_watchdog"));
  log::info(kManagerTarget, "session background loops started (AUTO BWE 5s + signaling reconnect)");
}

rt::awaitable<void> SessionManager::change_quality(QualityProfile profile) const {
  auto inner = co_await state->lock();
  if (!inner->profile_cell) {
    log::debug(kManagerTarget, "change_quality with no active session; ignored");
    co_return;
  }
  // Nothing but the number changes here; the capture loop compares its cell at each tick and
  // reconfigures the encoder itself.
  inner->profile_cell->store(quality_profile_number(profile));
  log::info(kManagerTarget, "quality change requested", {profile_field("profile", profile)});
}

QualityProfile propose_profile(const BandwidthSample& s) noexcept {
  // The order matters: 10,000,000 bps at 300 ms is still WssFallback, because the delay is judged
  // first. 9,000,000 bps with an impairment of 2 misses the High rule and falls through to
  // Balanced.
  if (s.rtt_ms > 250.0f) return QualityProfile::WssFallback;
  if (s.impairment > 8.0f) return QualityProfile::WssFallback;
  if (s.bwe_bps < 1'000'000) return QualityProfile::Low;
  if (s.bwe_bps < 3'500'000) return QualityProfile::Balanced;
  if (s.bwe_bps > 8'000'000 && s.impairment < 1.0f) return QualityProfile::High;
  return QualityProfile::Balanced;
}

void AutoBweAdapter::adopt(std::uint8_t cell) noexcept {
  // The loop's own change comes back as an equal number on the next tick and leaves the pending
  // proposal alone. A different number drops it, so two new evaluations must agree before the loop
  // overrides that choice.
  if (cell == current_profile_) return;
  current_profile_ = cell;
  pending_proposal_ = kNoProposal;
}

std::optional<QualityProfile> AutoBweAdapter::evaluate(const BandwidthSample& sample) {
  last_sample_ = sample;
  const QualityProfile proposal = propose_profile(sample);
  const std::uint8_t number = quality_profile_number(proposal);
  // With Balanced current, a first sample of 600,000 bps only makes Low pending; a second one
  // matches it and returns Low. A Balanced sample in between replaces the pending number, so the
  // count starts over.
  if (number != pending_proposal_ || number == current_profile_) {
    pending_proposal_ = number;
    log::trace(kManagerTarget, "auto-bwe stats observed (no profile change)", {profile_field("proposed", proposal)});
    return std::nullopt;
  }
  // Recorded before the caller applies it, so further equal proposals return none; if the cell
  // ends up with another number, adopt corrects this on the next tick.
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
    // Index 1 is the token's branch, here and for the sample below.
    const auto woke = co_await rt::first_of(interval.tick(), token.cancelled());
    if (woke.index() == 1) break;

    const std::optional<std::uint8_t> cell = co_await link->profile_number();
    if (!cell || *cell >= kQualityProfileCount) continue;  // no active session
    adapter.adopt(*cell);

    SharedStatsSource source = co_await link->stats_source();
    // Skipped ticks leave the pending proposal in place, so two agreeing evaluations count as
    // consecutive even with such ticks between them. The local shared_ptr keeps the source alive
    // while it is sampled.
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
