#pragma once
// The heartbeat: at a fixed period the agent tells the backend that it is online and how loaded the
// machine is, learns whether the backend wants it paired again, and after every accepted beat lets
// the certificate rotation renew the client certificate (cert_refresh.hpp).
//
// The loop never ends by itself. Without a stored device id it logs
// "heartbeat task exited (agent likely not paired yet)" once (target pelmor_agent) and looks again
// every 30 s, so an agent enrolled after start-up beats (and rotates its certificate) without a
// restart; it then logs "heartbeat task started (device id now stored)" at INFO. The device id is read afresh for every beat. Every wait is at least 1 s, whatever the
// period, and a period too long for the clock waits as long as the clock can.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api_client.hpp"
#include "config.hpp"
#include "json/json.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"
#include "secure_store.hpp"

namespace pelmor {

struct HeartbeatMetrics {
  float cpu_usage = 0;               // busy share of CPU time since boot, percent, 0 to 100
  float ram_usage = 0;               // memory in use, percent
  std::uint64_t uptime_seconds = 0;  // whole seconds since boot
};

inline auto json_shape(json::Tag<HeartbeatMetrics>) {
  using T = HeartbeatMetrics;
  return json::record<T>("HeartbeatMetrics", json::field("cpuUsage", &T::cpu_usage),
                         json::field("ramUsage", &T::ram_usage), json::field("uptimeSeconds", &T::uptime_seconds));
}

struct HeartbeatRequest {
  std::string device_id;
  std::string agent_version;
  std::string status = "online";
  HeartbeatMetrics metrics;
};

inline auto json_shape(json::Tag<HeartbeatRequest>) {
  using T = HeartbeatRequest;
  return json::record<T>("HeartbeatRequest", json::field("deviceId", &T::device_id),
                         json::field("agentVersion", &T::agent_version), json::field("status", &T::status),
                         json::field("metrics", &T::metrics));
}

struct HeartbeatResponse {
  std::string server_time;  // logged, never interpreted
  bool require_repair = false;
};

inline auto json_shape(json::Tag<HeartbeatResponse>) {
  using T = HeartbeatResponse;
  return json::record<T>("HeartbeatResponse", json::field("serverTime", &T::server_time),
                         json::field("requireRepair", &T::require_repair));
}

// A fresh snapshot of /proc/stat, /proc/meminfo and /proc/uptime under `proc_root`. Never fails: a
// figure that cannot be read is 0 (CPU: busy over total since boot, a total of 0 counting as 1;
// memory: MemAvailable, else MemFree + Buffers + Cached + SReclaimable - Shmem; every difference
// saturates at 0, every sum at the largest value).
HeartbeatMetrics collect_metrics(std::string_view proc_root = "/proc");

// The delay after a cycle: the period after a success; after a failure twice the delay (saturating),
// at most 300 s. Never below 1 s: a period of 0 would otherwise beat without pause.
std::uint64_t next_heartbeat_delay(std::uint64_t delay, std::uint64_t period, bool succeeded) noexcept;

// Whole seconds as a steady-clock wait, saturating instead of wrapping for values the clock cannot
// hold.
std::chrono::steady_clock::duration wait_duration(std::uint64_t seconds) noexcept;
// Waits that long on the runtime's timer.
rt::awaitable<void> sleep_seconds(std::uint64_t seconds);

// The store's device_id and a mutual-TLS client from its pair, read on the blocking pool (the
// Secret Service answers over D-Bus). The loops take their store handles through these.
rt::awaitable<Result<std::optional<std::string>>> read_device_id(std::shared_ptr<SecretStore> store);
rt::awaitable<Result<HttpClient>> build_mtls_client_off_thread(std::shared_ptr<SecretStore> store);

// How long to wait before looking for a device id again when none is stored.
inline constexpr std::uint64_t kUnpairedRecheckSecs = 30;

// The loop's links to time and the machine; tests replace them.
struct HeartbeatSeams {
  // Waits that many seconds (by default on the runtime's timer, through wait_duration).
  std::function<rt::awaitable<void>(std::uint64_t seconds)> sleep;
  // The current UTC time in UNIX seconds, for the certificate's remaining validity.
  std::function<std::int64_t()> now_unix;
  std::string proc_root = "/proc";
};

HeartbeatSeams default_heartbeat_seams();

// One beat for `device_id`: a mutual-TLS client from the store, POST /api/agent/heartbeat with the
// HeartbeatRequest, the reply as HeartbeatResponse. requireRepair true logs its ERROR and fails with
// Backend 401 "require_repair" (nothing deleted, no rotation). Otherwise logs "heartbeat ok" and runs
// maybe_rotate_cert over the same client; a rotation failure is logged and the beat still succeeds.
// Store reads run on the blocking pool; the request is bounded by the client's 15 s.
rt::awaitable<Result<void>> send_heartbeat(AgentConfig config, std::shared_ptr<SecretStore> store,
                                           std::string device_id, HeartbeatSeams seams = default_heartbeat_seams());

// The task body: never returns (see the top of this file). The store handle is the loop's for its
// whole life.
rt::awaitable<void> run_heartbeat_loop(AgentConfig config, std::shared_ptr<SecretStore> store,
                                       HeartbeatSeams seams = default_heartbeat_seams());

}  // namespace pelmor
