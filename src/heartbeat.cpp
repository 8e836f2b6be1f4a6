#include "heartbeat.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include "cert_refresh.hpp"
#include "logging/log.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::heartbeat";
constexpr std::string_view kAgentTarget = "pelmor_agent";
// Caps the doubling after failures only. A configured period longer than this still applies after
// a success, so with a period of 600 a failure is retried sooner, after 300.
constexpr std::uint64_t kMaxBackoffSecs = 300;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares against kMax - b, which cannot wrap, instead of testing a sum that already might have.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Streams to the end of the file instead of asking for its size, since files under /proc commonly
// report a size of 0. An empty file gives an empty string, not none.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The leading decimal digits of `s` (after blanks), or none.
std::optional<std::uint64_t> leading_number(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Fails on no digits and on overflow; s has then lost only its leading blanks. On success " 123
  // kB" gives 123 and leaves " kB".
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

// Works from the summed line for all processors. For "cpu 100 0 50 800 50" busy is 150 and total
// 1000, which gives 15 percent.
float cpu_usage(const std::optional<std::string>& stat) {
  std::uint64_t f[10] = {};  // user nice system idle iowait irq softirq steal guest guest_nice
  if (stat) {
    std::string_view rest(*stat);
    while (!rest.empty()) {
      const std::size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      // The blank after the name keeps out the per-processor lines such as cpu0.
      if (!line.starts_with("cpu ") && !line.starts_with("cpu\t")) continue;
      line.remove_prefix(3);
      for (auto& v : f) {
        const auto n = leading_number(line);
        // A shorter line leaves the remaining counters at 0.
        if (!n) break;
        v = *n;
      }
      break;
    }
  }
  const auto [user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice] =
      std::tuple(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]);
  // user and nice include the guest times; a counter read "backwards" counts as 0.
  std::uint64_t busy = sat_sub(user, guest);
  for (const std::uint64_t v : {sat_sub(nice, guest_nice), system, irq, softirq}) busy = sat_add(busy, v);
  std::uint64_t total = busy;
  // The guest times, taken out of user and nice above, return here: they count towards the total
  // but not as busy. User 100 with guest 40 adds 60 to busy and 100 to the total.
  for (const std::uint64_t v : {idle, iowait, steal, guest, guest_nice}) total = sat_add(total, v);
  if (total == 0) total = 1;
  const double share = static_cast<double>(busy) / static_cast<double>(total) * 100.0;
  return static_cast<float>(std::min(share, 100.0));
}

// Total and available share a unit, so it cancels out: MemTotal 1000 with MemAvailable 250 gives
// 75 percent.
float ram_usage(const std::optional<std::string>& meminfo) {
  std::optional<std::uint64_t> total, available, free, buffers, cached, reclaimable, shmem;
  if (meminfo) {
    std::string_view rest(*meminfo);
    while (!rest.empty()) {
      const std::size_t eol = rest.find('\n');
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      const auto n = leading_number(value);
      if (!n) continue;
      for (auto& [name, slot] : {std::pair{"MemTotal", &total}, std::pair{"MemAvailable", &available},
                                 std::pair{"MemFree", &free}, std::pair{"Buffers", &buffers},
                                 std::pair{"Cached", &cached}, std::pair{"SReclaimable", &reclaimable},
                                 std::pair{"Shmem", &shmem}}) {
        // The whole key must match, so SwapCached is not taken for Cached, and the first value for
        // a key wins.
        if (key == name && !*slot) *slot = n;
      }
    }
  }
  const std::uint64_t mem_total = total.value_or(0);
  std::uint64_t mem_available = 0;
  // Tests presence, not value: a reported 0 means nothing is available and does not lead to the
  // estimate.
  if (available) {
    mem_available = *available;
  } else {
    std::uint64_t sum = free.value_or(0);
    for (const auto& v : {buffers, cached, reclaimable}) sum = sat_add(sum, v.value_or(0));
    // Shared memory is counted within Cached but cannot simply be dropped, so it is taken off.
    // Free 100, buffers 50, cached 300, reclaimable 50 and shmem 100 leave 400 available.
    mem_available = sat_sub(sum, shmem.value_or(0));
  }
  const double used = static_cast<double>(sat_sub(mem_total, mem_available));
  // The floor of 1 avoids dividing by zero; without a MemTotal the numerator is 0 as well, so the
  // result is 0.
  return static_cast<float>(used / static_cast<double>(std::max<std::uint64_t>(mem_total, 1)) * 100.0);
}

// Takes the first figure and cuts its fraction: "12345.67 54321.00" gives 12345.
std::uint64_t uptime_seconds(const std::optional<std::string>& uptime) {
  if (!uptime) return 0;
  std::string_view text(*uptime);
  text = text.substr(0, text.find_first_of(" \t\n"));
  text = text.substr(0, text.find('.'));
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits must fill the whole piece, so "12a.5" gives 0 rather than 12.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

std::int64_t system_now_unix() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// The callables are named: a temporary lambda inside the co_await expression is destroyed twice by
// g++ 12, releasing the store handle once too often.
rt::awaitable<Result<std::optional<std::string>>> read_device_id(std::shared_ptr<SecretStore> store) {
  // The lambda holds its own handle, which keeps the store alive while the worker thread uses it.
  auto read = [store] { return store->get_string(SecretSlot::DeviceId); };
  Result<std::optional<std::string>> id = co_await rt::spawn_blocking(std::move(read));
  co_return id;
}

rt::awaitable<Result<HttpClient>> build_mtls_client_off_thread(std::shared_ptr<SecretStore> store) {
  // build_mtls_client takes the store by reference; the handle held by this callable keeps that
  // reference valid during the build.
  auto build = [store] { return build_mtls_client(*store); };
  Result<HttpClient> client = co_await rt::spawn_blocking(std::move(build));
  co_return client;
}

// The three files are read independently, so one that is missing zeroes its own figure only. The
// reads happen directly on the calling thread.
HeartbeatMetrics collect_metrics(std::string_view proc_root) {
  const std::string root(proc_root);
  HeartbeatMetrics m;
  m.cpu_usage = cpu_usage(read_file(root + "/stat"));
  m.ram_usage = ram_usage(read_file(root + "/meminfo"));
  m.uptime_seconds = uptime_seconds(read_file(root + "/uptime"));
  return m;
}

// With a period of 60, failures in a row give 120, 240, 300, 300; the first success returns to 60.
std::uint64_t next_heartbeat_delay(std::uint64_t delay, std::uint64_t period, bool succeeded) noexcept {
  const std::uint64_t next = succeeded ? period : std::min(sat_add(delay, delay), kMaxBackoffSecs);
  // Also lifts a delay of 0 after a failure, which doubling would leave at 0.
  return std::max<std::uint64_t>(next, 1);
}

std::chrono::steady_clock::duration wait_duration(std::uint64_t seconds) noexcept {
  using D = std::chrono::steady_clock::duration;
  constexpr auto max_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
  // Must come before the conversion below, which would otherwise overflow both the signed count
  // and the clock's ticks. A 64-bit nanosecond clock holds about 292 years.
  if (seconds >= max_secs) return D::max();  // the timer saturates its deadline too
  return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

rt::awaitable<void> sleep_seconds(std::uint64_t seconds) { co_await rt::sleep_for(wait_duration(seconds)); }

HeartbeatSeams default_heartbeat_seams() {
  HeartbeatSeams s;
  s.sleep = sleep_seconds;
  s.now_unix = system_now_unix;
  return s;
}

// Parameters are taken by value so that the coroutine frame owns them; references to a caller's
// temporaries could dangle after the first suspension.
rt::awaitable<Result<void>> send_heartbeat(AgentConfig config, std::shared_ptr<SecretStore> store,
                                           std::string device_id, HeartbeatSeams seams) {
  rt::awaitable<Result<HttpClient>> building = build_mtls_client_off_thread(store);
  Result<HttpClient> client = co_await std::move(building);
  if (!client) co_return std::move(client).error();

  HeartbeatRequest body;
  body.device_id = std::move(device_id);
  body.agent_version = config.agent_version;
  // Measured after the client is ready, so the time spent on the store does not age the figures.
  body.metrics = collect_metrics(seams.proc_root);
  RequestBuilder post = client_post(*client, api_url(config.api_base_url, "/api/agent/heartbeat"));
  post.header("Content-Type", "application/json").body(json::write(body));
  Result<Response> sent = co_await send_request(std::move(post));
  Result<HeartbeatResponse> reply = decode_api_reply<HeartbeatResponse>(std::move(sent));
  if (!reply) co_return std::move(reply).error();

  // Checked before the rotation, which must not run for a rejected device. The loop treats this
  // like any other failed beat and asks again after its backoff.
  if (reply->require_repair) {
    log::error(kTarget, "backend asked the agent to re-pair (cert revoked or device deleted)");
    co_return AgentError::backend(401, "require_repair");
  }
  log::info(kTarget, "heartbeat ok", {log::text("server_time", reply->server_time)});

  // config is moved away here, so nothing after this line may read it. The clock is read now,
  // after the reply has arrived.
  rt::awaitable<Result<bool>> rotating = maybe_rotate_cert(store, std::move(config), *client, seams.now_unix());
  Result<bool> rotated = co_await std::move(rotating);
  if (!rotated) {
    log::warn(kTarget, "cert refresh check failed (non-fatal)", {log::display("error", rotated.error().display())});
  } else if (*rotated) {
    log::info(kTarget, "mTLS cert rotated");
  }
  co_return ok();
}

rt::awaitable<void> run_heartbeat_loop(AgentConfig config, std::shared_ptr<SecretStore> store, HeartbeatSeams seams) {
  // Enrolment usually happens after start-up (the page asks for it): wait for a device id.
  bool warned = false;
  for (;;) {
    rt::awaitable<Result<std::optional<std::string>>> reading = read_device_id(store);
    Result<std::optional<std::string>> id = co_await std::move(reading);
    if (id && id->has_value()) break;
    if (!warned) {
      const AgentError why = id ? AgentError::not_paired() : std::move(id).error();
      log::warn(kAgentTarget, "heartbeat task exited (agent likely not paired yet)", {log::display("error", why.display())});
      warned = true;
    }
    rt::awaitable<void> pause = seams.sleep(kUnpairedRecheckSecs);
    co_await std::move(pause);
  }
  // The WARN above said the task exited; say that it runs after all.
  if (warned) log::info(kAgentTarget, "heartbeat task started (device id now stored)");

  std::uint64_t delay = config.heartbeat_secs;
  for (;;) {
    // Read for every beat: a pairing may have stored another id since the last one.
    rt::awaitable<Result<std::optional<std::string>>> reading = read_device_id(store);
    Result<std::optional<std::string>> id = co_await std::move(reading);
    Result<void> beat = AgentError::not_paired();
    if (!id) {
      beat = std::move(id).error();
    } else if (id->has_value()) {
      rt::awaitable<Result<void>> sending = send_heartbeat(config, store, std::move(**id), seams);
      beat = co_await std::move(sending);
    }
    if (!beat) log::warn(kTarget, "heartbeat failed; backing off", {log::display("err", beat.error().debug())});
    delay = next_heartbeat_delay(delay, config.heartbeat_secs, beat.ok());
    rt::awaitable<void> pause = seams.sleep(delay);
    co_await std::move(pause);
  }
}

}  // namespace pelmor
