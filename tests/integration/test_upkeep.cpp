// The upkeep loops against the real parts: the test backend over HTTPS with client certificates
// signed from the agent's own requests, the real keyring, and the real session manager.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cert_refresh.hpp"
#include "commands.hpp"
#include "heartbeat.hpp"
#include "pairing.hpp"
#include "session_poll.hpp"
#include "state.hpp"
#include "support/backend_suite.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_backend.hpp"
#include "support/test_signaling.hpp"

namespace pelmor {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::TestBackend;
using Clock = std::chrono::steady_clock;

// The entries that make up one device's identity. SetUp deletes them so a test starts unenrolled,
// and pair_and_id reads them in this order, so two snapshots compare position by position.
constexpr SecretSlot kSlots[] = {SecretSlot::AgentCert,       SecretSlot::AgentCertKey,   SecretSlot::DeviceId,
                                 SecretSlot::PelmorId,        SecretSlot::IdentityPrivate, SecretSlot::IdentityPublic};

// The keyring, with a switch that makes writes of one entry fail.
class KeyringStore final : public SecretStore {
 public:
  std::optional<SecretSlot> failing_write;
  // When set, the next certificate write takes this long: another writer's whole pair fits in it.
  std::atomic<std::chrono::milliseconds::rep> slow_cert_write_ms{0};

  Result<void> set_secret(SecretSlot slot, SecretBytes value) override {
    if (failing_write == slot) return AgentError::key_store("set_secret: refused by the test");
    if (slot == SecretSlot::AgentCert) std::this_thread::sleep_for(std::chrono::milliseconds(slow_cert_write_ms.exchange(0)));
    return real_.set_secret(slot, std::move(value));
  }
  // Called (once) before the next read of that entry.
  std::optional<SecretSlot> hooked_read;
  std::function<void()> on_read;

  Result<std::optional<SecretBytes>> get_secret(SecretSlot slot) override {
    if (hooked_read == slot) {
      hooked_read.reset();
      on_read();
    }
    return real_.get_secret(slot);
  }
  Result<void> delete_secret(SecretSlot slot) override { return real_.delete_secret(slot); }

  // Turns an entry into text for comparison. A missing entry reads as "<absent>", which keeps it
  // apart from an empty one, and a read error throws so that it cannot pass for either.
  std::string entry(SecretSlot slot) {
    auto v = real_.get_secret(slot);
    if (!v) throw std::runtime_error(v.error().display());
    // The first dereference opens the Result, the second the optional inside it.
    return *v ? std::string((*v)->view()) : std::string("<absent>");
  }
  // A snapshot of the whole identity. Taking one before and one after a run shows whether
  // certificate, key or ids changed, without naming which entry should have.
  std::vector<std::string> pair_and_id() {
    std::vector<std::string> out;
    for (const SecretSlot s : kSlots) out.push_back(entry(s));
    return out;
  }

 private:
  SystemSecretStore real_;
};

// Thrown out of the sleep seam to unwind a loop that would otherwise go on. It has its own type so
// that EXPECT_THROW does not accept some other runtime_error in its place.
struct StopLoop : std::runtime_error {
  StopLoop() : std::runtime_error("stop") {}
};

// Records the loop's waits instead of waiting; ends the loop after `limit` of them.
struct Waits {
  std::vector<std::uint64_t> seconds;
  // The wait that reaches the limit is still recorded and its hook still runs. A limit of 2
  // therefore leaves two entries in `seconds`.
  std::size_t limit = 1;
  // Runs after the wait is recorded, so `seconds.size()` inside the hook is the number of the
  // current wait, counted from 1. What the hook changes is in force for the loop's next pass.
  std::function<void(Waits&)> on_wait;
};

// Takes no real time. It keeps only a pointer, so the Waits object must outlive the loop; the run
// helpers ensure this by blocking until the loop has ended.
rt::awaitable<void> recorded_wait(Waits* w, std::uint64_t secs) {
  w->seconds.push_back(secs);
  if (w->on_wait) w->on_wait(*w);
  if (w->seconds.size() >= w->limit) throw StopLoop();
  co_return;
}

class Upkeep : public testing::BackendSuite {
 protected:
  // Must be repeatable: besides the framework, the failed rotation test calls it again for each of
  // its cases.
  void SetUp() override {
    BackendSuite::SetUp();
    store = std::make_shared<KeyringStore>();
    // A new store object does not empty the keyring behind it, so entries left by earlier work are
    // removed here. Deleting an entry that does not exist has to count as success.
    for (const SecretSlot s : kSlots) ASSERT_TRUE(store->delete_secret(s));
    // The last argument makes setenv overwrite, which also undoes values an earlier test set. The
    // origin gets a trailing slash here, while requests() matches paths exactly, so a doubled
    // slash in a request would make the lookups come back empty.
    setenv("PELMOR_API_BASE_URL", (backend().origin() + "/").c_str(), 1);
    setenv("PELMOR_HEARTBEAT_SECS", "1", 1);
    setenv("PELMOR_SESSION_POLL_SECS", "1", 1);
    // Has to follow the setenv calls. A test that changes a variable later must load the
    // configuration again.
    config = load_agent_config();
    // Fixed load figures, so the body can be compared whole.
    write_file(proc / "stat", "cpu  10 0 10 80 0 0 0 0 0 0\n");
    // These give the figures in the expected beat body. The cpu line above has 20 busy ticks out
    // of 100, so 20.0; memory is (1000 - 250) / 1000, so 75.0; the uptime 4242.17 is cut to 4242.
    write_file(proc / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
    write_file(proc / "uptime", "4242.17 100.00\n");
  }

  // The stream is a temporary, so the file is flushed and closed by the end of the statement and a
  // loop started afterwards reads it whole.
  static void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // Enrols the device through the enrolment command's work: the backend signs the agent's own
  // request for `days`. Returns the certificate's fingerprint.
  std::string enrol(const std::string& device_id, int days) {
    auto enrolled = enrol_with(device_id, days, "$certPem");
    if (!enrolled) throw std::runtime_error(enrolled.error().display());
    return requests("/api/devices/enroll").back()["signedReply"]["data"]["agentCertificateFingerprint"].get<std::string>();
  }

  // The enrolment command against a reply whose certificate text is `certificate` (see renewal).
  Result<EnrollResult> enrol_with(const std::string& device_id, int days, const std::string& certificate) {
    route_enrolment(device_id, days, certificate);
    return testing::run(runtime, run_ensure_enrolled(*store, config, DeviceFactSources{}));
  }
  void route_enrolment(const std::string& device_id, int days, const std::string& certificate = "$certPem",
                       int delay_ms = 0) {
    backend().route("POST", "/api/devices/enroll",
                    {{"json", {{"success", true},
                               {"data", {{"deviceId", device_id},
                                         {"pelmorId", "123456789"},
                                         {"agentCertificatePem", certificate},
                                         {"agentCertificateFingerprint", "$fingerprint256"},
                                         {"expiresAt", "2027-01-01T00:00:00Z"}}}}},
                     {"signCsr", {{"deviceId", device_id}, {"days", days}}},
                     {"delayMs", delay_ms}},
                    1);
  }

  template <class T>
  std::future<std::optional<T>> spawn(rt::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.executor(), testing::optional_of(std::move(task)), boost::asio::use_future);
  }

  // The keyring holds one certificate and its own key, and the backend takes them for the stored
  // device on the next beat.
  void expect_one_matching_pair() {
    EXPECT_TRUE(check_client_identity(store->entry(SecretSlot::AgentCert), store->entry(SecretSlot::AgentCertKey)));
    heartbeat_replies();
    Waits w;
    run_heartbeat(w);
    EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{1})) << "the beat was accepted";
    const auto beats = requests("/api/agent/heartbeat");
    ASSERT_FALSE(beats.empty());
    EXPECT_TRUE(beats.back()["clientCert"]["authorized"].get<bool>());
    EXPECT_EQ(beats.back()["clientCert"]["deviceId"], store->entry(SecretSlot::DeviceId));
  }

  // With `times` 0 the route keeps answering. A route added later is served before it, so a test
  // can put a few special replies in front and fall back to this one when they are used up.
  void heartbeat_replies(bool require_repair = false, int times = 0) {
    backend().route("POST", "/api/agent/heartbeat",
                    {{"json", {{"success", true},
                               {"data", {{"serverTime", "2026-12-26T12:00:00Z"}, {"requireRepair", require_repair}}}}}},
                    times);
  }

  // Copies the matching log entries in order of arrival, so index 0 is the first request and the
  // result does not change while a loop goes on sending.
  std::vector<json> requests(const std::string& path) {
    std::vector<json> out;
    for (const auto& e : backend().log()) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }

  // Replaces only the wait and the proc directory; everything else stays the default, so requests
  // still go out over the network. The lambda refers to `w`, which must outlive the loop.
  HeartbeatSeams seams(Waits& w) {
    HeartbeatSeams s = default_heartbeat_seams();
    s.sleep = [&w](std::uint64_t secs) { return recorded_wait(&w, secs); };
    s.proc_root = proc.path();
    return s;
  }

  // Blocks until the loop has asked for `w.limit` waits. A loop that returns by itself or throws
  // something else fails the expectation.
  void run_heartbeat(Waits& w) {
    EXPECT_THROW(testing::run_void(runtime, run_heartbeat_loop(config, store, seams(w))), StopLoop);
  }

  // A renewal reply with the certificate the backend signs from the request, valid for 40 days, as
  // `certificate` ("$certPem" stands for the signed certificate, "$certBody" for its base64 lines).
  static json renewal(const std::string& device_id, const std::string& certificate = "$certPem") {
    return {{"json", {{"success", true},
                      {"data", {{"agentCertificatePem", certificate},
                                {"agentCertificateFingerprint", "$fingerprint256"},
                                {"expiresAt", "2027-02-04T00:00:00Z"}}}}},
            {"signCsr", {{"deviceId", device_id}, {"days", 40}}}};
  }

  // Without a client certificate the result is a text that equals no fingerprint, so a comparison
  // fails with a readable message.
  static std::string fingerprint_of(const json& entry) {
    return entry["clientCert"]["presented"].get<bool>() ? entry["clientCert"]["fingerprint256"].get<std::string>()
                                                         : std::string("<none>");
  }

  // Declared first and so destroyed after the store, the proc directory and the members of derived
  // fixtures. Hooks call testing::run on this runtime while a loop is held inside them, so it must
  // be able to carry a second task meanwhile.
  rt::Runtime runtime{2};
  std::shared_ptr<KeyringStore> store;
  AgentConfig config;
  testing::ScratchDir proc{"pelmor-proc"};
};


// Certificate texts that hold the right certificate for the new key, but that the mutual-TLS client
// refuses to load: storing one would break every later call.
struct UnloadableIdentity {
  const char* name;
  std::string certificate;
  const char* error;  // the beginning of the error text
};

const UnloadableIdentity kUnloadable[] = {
    {"followed by a public key",
     "$certPem-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n-----END PUBLIC KEY-----\n",
     "invalid certificate: from_pem: a public key block is not a client identity"},
    {"followed by a broken certificate", "$certPem-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n",
     "invalid certificate: from_pem: certificate 2 cannot be read: "},
    {"under an X509 CERTIFICATE label", "-----BEGIN X509 CERTIFICATE-----\n$certBody-----END X509 CERTIFICATE-----\n",
     "invalid certificate: from_pem: no certificate found"},
    {"followed by a certificate request",
     "$certPem-----BEGIN CERTIFICATE REQUEST-----\nMIIBAAAA\n-----END CERTIFICATE REQUEST-----\n",
     "invalid certificate: from_pem: a certificate request block is not a client identity"},
};

// ---- heartbeat ----

TEST_F(Upkeep, FirstBeatAtOnceThenOnePeriodLater) {
  // A period long enough to tell "at once" from "one period later" on a busy machine.
  setenv("PELMOR_HEARTBEAT_SECS", "3", 1);
  // SetUp loaded the configuration with a period of 1 s; without a new load the 3 would have no
  // effect.
  config = load_agent_config();
  enrol("dev-timing", 40);
  heartbeat_replies();
  const auto started = Clock::now();
  // Called without seams, so this loop really waits; the other heartbeat tests replace the wait.
  rt::TaskHandle loop = runtime.spawn(run_heartbeat_loop(config, store), "heartbeat");
  std::vector<Clock::duration> seen;
  // At most 200 steps of 50 ms, about 10 s, which leaves room for two beats 3 s apart. If a beat
  // never comes, the size check below fails instead of the test hanging.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    while (requests("/api/agent/heartbeat").size() > seen.size()) seen.push_back(Clock::now() - started);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Comes before the assertions, because a failing ASSERT returns at once and would leave the loop
  // running while the fixture is taken down.
  loop.abort();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_LT(seen[0], std::chrono::milliseconds(2000)) << "the first beat does not wait";
  // Beats are noticed by sampling, so the first may be seen late and the measured gap may come out
  // shorter than the real one. The bound is 500 ms under the period to allow for that.
  EXPECT_GE(seen[1] - seen[0], std::chrono::milliseconds(2500)) << "the second one waits the period (3 s)";
}

TEST_F(Upkeep, BeatBodyCertificateAndLogLines) {
  LogCapture logs;
  const std::string fingerprint = enrol("dev-hb", 40);
  heartbeat_replies();
  Waits w;
  w.limit = 2;
  // A pairing stores another id between the beats: the next beat sends it.
  std::size_t beats_at_first_wait = 0;
  w.on_wait = [&](Waits& waits) {
    // Acts on the first wait only, so the id is changed once, between the two beats.
    if (waits.seconds.size() != 1) return;
    beats_at_first_wait = requests("/api/agent/heartbeat").size();
    ASSERT_TRUE(store->set_string(SecretSlot::DeviceId, "dev-paired"));
  };
  run_heartbeat(w);
  EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(beats_at_first_wait, 1u) << "the first beat comes before any wait";

  const auto beats = requests("/api/agent/heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0]["method"], "POST");
  // Compared as raw text, which also fixes the field order and the way whole numbers are written,
  // such as 20.0.
  EXPECT_EQ(beats[0]["body"],
            R"({"deviceId":"dev-hb","agentVersion":"0.2.8","status":"online",)"
            R"("metrics":{"cpuUsage":20.0,"ramUsage":75.0,"uptimeSeconds":4242}})");
  EXPECT_EQ(TestBackend::header_of(beats[0], "Content-Type"), "application/json");
  EXPECT_EQ(TestBackend::header_of(beats[0], "User-Agent"), "pelmor-agent/0.2.8 (mtls)");
  EXPECT_EQ(fingerprint_of(beats[0]), fingerprint);
  EXPECT_TRUE(beats[0]["clientCert"]["authorized"].get<bool>());
  EXPECT_EQ(beats[0]["clientCert"]["deviceId"], "dev-hb");
  // Only the stored id was changed, not the configuration or the certificate, so the new value
  // shows that the loop reads the id again for each beat.
  EXPECT_NE(beats[1]["body"].get<std::string>().find(R"({"deviceId":"dev-paired",)"), std::string::npos);
  EXPECT_TRUE(requests("/api/agent/cert/refresh").empty()) << "40 days left: nothing to renew";

  const auto ok = logs.lines_with("heartbeat ok");
  ASSERT_EQ(ok.size(), 2u) << logs.text();
  // Level names are right-aligned to five characters, hence the extra space before INFO.
  EXPECT_NE(ok[0].find("  INFO heartbeat ok server_time=\"2026-12-26T12:00:00Z\""), std::string::npos) << ok[0];
  EXPECT_TRUE(logs.lines_with("heartbeat failed").empty()) << logs.text();
}

TEST_F(Upkeep, FailuresBackOffAndASuccessResetsTheWait) {
  LogCapture logs;
  enrol("dev-backoff", 40);
  heartbeat_replies();
  // Added after the standing success reply and so served first: beats 1 and 2 get the 503, beats 3
  // and 4 the success.
  backend().route("POST", "/api/agent/heartbeat",
                  {{"status", 503}, {"json", {{"success", false}, {"error", {{"code", "busy"}, {"message", "try later"}}}}}},
                  2);
  Waits w;
  w.limit = 4;
  run_heartbeat(w);
  // The period is 1 s. The first failure doubles it to 2, the second to 4, and the accepted third
  // beat brings it back to 1.
  EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{2, 4, 1, 1}));
  EXPECT_EQ(requests("/api/agent/heartbeat").size(), 4u);
  const auto failed = logs.lines_with("heartbeat failed; backing off");
  ASSERT_EQ(failed.size(), 2u) << logs.text();
  EXPECT_NE(failed[0].find(R"( WARN heartbeat failed; backing off err=Backend { status: 503, message: "try later" })"),
            std::string::npos)
      << failed[0];
}

TEST_F(Upkeep, RequireRepairIsAFailureThatTouchesNothing) {
  LogCapture logs;
  enrol("dev-repair", 30);  // due for renewal, yet no rotation may follow
  const auto before = store->pair_and_id();
  // The reply itself is a success; only its requireRepair flag makes the loop report a 401 error.
  heartbeat_replies(true);
  Waits w;
  w.limit = 2;
  run_heartbeat(w);
  // The same growth as for a refused beat. Since the beat counts as failed, the certificate check
  // that follows an accepted beat is not reached.
  EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(store->pair_and_id(), before);
  EXPECT_TRUE(requests("/api/agent/cert/refresh").empty());
  const auto repair = logs.lines_with("backend asked the agent to re-pair (cert revoked or device deleted)");
  ASSERT_EQ(repair.size(), 2u) << logs.text();
  EXPECT_NE(repair[0].find("ERROR backend asked the agent to re-pair (cert revoked or device deleted)"),
            std::string::npos);
  const auto failed = logs.lines_with("heartbeat failed; backing off");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].find(R"(err=Backend { status: 401, message: "require_repair" })"), std::string::npos) << failed[0];
  EXPECT_TRUE(logs.lines_with("heartbeat ok").empty());
}

TEST_F(Upkeep, BadRepliesAreJsonFailures) {
  LogCapture logs;
  enrol("dev-bad", 40);
  // "requireRepair" is the text "false" and not a boolean. The reply must be rejected, not
  // converted, so the beat fails although the backend reported success.
  backend().route("POST", "/api/agent/heartbeat",
                  {{"json", {{"success", true}, {"data", {{"serverTime", "t"}, {"requireRepair", "false"}}}}}});
  Waits w;
  w.limit = 1;
  run_heartbeat(w);
  EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{2}));
  const auto failed = logs.lines_with("heartbeat failed; backing off err=Json(");
  EXPECT_EQ(failed.size(), 1u) << logs.text();
}

TEST_F(Upkeep, AnAgentStartedBeforeEnrolmentBeatsOnceEnrolled) {
  LogCapture logs;
  heartbeat_replies();
  std::string fingerprint;
  Waits w;
  w.limit = 3;
  w.on_wait = [&](Waits& waits) {
    // Enrols during the second wait, so passes 1 and 2 find no identity and pass 3 does.
    if (waits.seconds.size() == 2) fingerprint = enrol("dev-late", 40);
  };
  run_heartbeat(w);
  // An unpaired agent waits a flat 30 s, with no doubling. The 1 follows the first accepted beat.
  EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{30, 30, 1}));
  const auto beats = requests("/api/agent/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(fingerprint_of(beats[0]), fingerprint);
  EXPECT_NE(beats[0]["body"].get<std::string>().find(R"("deviceId":"dev-late")"), std::string::npos);
  const auto exited = logs.lines_with("heartbeat task exited (agent likely not paired yet)");
  // Two passes were unpaired, but the warning is expected once.
  ASSERT_EQ(exited.size(), 1u) << logs.text();
  EXPECT_NE(exited[0].find(" WARN heartbeat task exited (agent likely not paired yet) error=not paired"),
            std::string::npos);
}

// ---- certificate rotation ----

TEST_F(Upkeep, ACertificateNearItsEndIsRotatedWithTheOldOnePresented) {
  LogCapture logs;
  // 30 days is already inside the renewal threshold; the 40 days of the renewed certificate are
  // outside it.
  const std::string old_fingerprint = enrol("dev-rotate", 30);
  heartbeat_replies();
  // This route has no limit and would answer a second renewal too, so the single request counted
  // below is the loop's own doing.
  backend().route("POST", "/api/agent/cert/refresh", renewal("dev-rotate"));
  Waits w;
  w.limit = 2;
  run_heartbeat(w);
  EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{1, 1}));

  const auto refresh = requests("/api/agent/cert/refresh");
  ASSERT_EQ(refresh.size(), 1u) << "renewed once; the new certificate has 40 days";
  EXPECT_EQ(fingerprint_of(refresh[0]), old_fingerprint);
  const std::string raw = refresh[0]["body"].get<std::string>();
  // rfind with position 0 tests for a prefix, so the device id has to come first in the body.
  EXPECT_EQ(raw.rfind(R"({"deviceId":"dev-rotate","csrPem":")", 0), 0u) << raw;
  const json body = json::parse(raw);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body["csrPem"].get<std::string>().rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  // Must stop the test when it fails: reading a missing key from a const json object, as the lines
  // below would do, is undefined behaviour.
  ASSERT_TRUE(refresh[0].contains("signedReply")) << "the backend signed the request";
  EXPECT_EQ(refresh[0]["csr"]["subject"], "CN = pelmor-agent-dev-rotate, O = Pelmor");
  EXPECT_EQ(refresh[0]["csr"]["sans"], json::array({"DNS:agent.dev-rotate.local"}));
  EXPECT_TRUE(refresh[0]["csr"]["verified"].get<bool>());

  const json& issued = refresh[0]["signedReply"]["data"];
  EXPECT_EQ(store->entry(SecretSlot::AgentCert), issued["agentCertificatePem"].get<std::string>());
  const auto beats = requests("/api/agent/heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(fingerprint_of(beats[0]), old_fingerprint);
  // The rotation ran after the first beat was accepted, and the second beat already presents the
  // new certificate, so the running loop picks it up without a restart.
  EXPECT_EQ(fingerprint_of(beats[1]), issued["agentCertificateFingerprint"].get<std::string>());
  EXPECT_TRUE(beats[1]["clientCert"]["authorized"].get<bool>());
  EXPECT_EQ(beats[1]["clientCert"]["deviceId"], "dev-rotate");

  const auto threshold = logs.lines_with("cert refresh threshold reached; rotating");
  ASSERT_EQ(threshold.size(), 1u) << logs.text();
  // 30 days from the signing second: 30 whole days left, or 29 once that second has passed.
  EXPECT_TRUE(std::regex_search(
      threshold[0], std::regex(R"(  INFO cert refresh threshold reached; rotating days_remaining=(29|30) device_id="dev-rotate")")))
      << threshold[0];
  const auto rotated = logs.lines_with("cert rotated successfully");
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_NE(rotated[0].find("fingerprint=\"" + issued["agentCertificateFingerprint"].get<std::string>() + "\""),
            std::string::npos)
      << rotated[0];
  EXPECT_NE(rotated[0].find(R"(expires_at="2027-02-04T00:00:00Z")"), std::string::npos) << rotated[0];
  EXPECT_EQ(logs.lines_with("  INFO mTLS cert rotated").size(), 1u);
}

// The mutual-TLS client's connection outlives one call while the identity read for each call stays
// the same: each beat builds its client afresh from the store, yet the beats after the rotation
// share one connection (one handshake); the first of them presents the new certificate on a new
// connection, the renewal ran on the first beat's.
TEST_F(Upkeep, CallsWithTheSameIdentityShareOneConnectionAndARotationStartsANewOne) {
  const std::string old_fingerprint = enrol("dev-reuse", 30);
  heartbeat_replies();
  backend().route("POST", "/api/agent/cert/refresh", renewal("dev-reuse"));
  Waits w;
  w.limit = 4;
  run_heartbeat(w);

  const auto beats = requests("/api/agent/heartbeat");
  const auto refresh = requests("/api/agent/cert/refresh");
  ASSERT_EQ(beats.size(), 4u);
  ASSERT_EQ(refresh.size(), 1u);
  const std::string new_fingerprint = refresh[0]["signedReply"]["data"]["agentCertificateFingerprint"];
  ASSERT_NE(new_fingerprint, old_fingerprint);
  const auto port = [](const json& entry) { return entry["clientPort"].get<int>(); };
  EXPECT_EQ(fingerprint_of(beats[0]), old_fingerprint);
  EXPECT_EQ(fingerprint_of(refresh[0]), old_fingerprint);
  EXPECT_EQ(port(refresh[0]), port(beats[0]));
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(fingerprint_of(beats[i]), new_fingerprint) << "beat " << i;
    EXPECT_TRUE(beats[i]["clientCert"]["authorized"].get<bool>());
    EXPECT_EQ(port(beats[i]), port(beats[1])) << "beat " << i << " came on a connection of its own";
  }
  EXPECT_NE(port(beats[1]), port(beats[0])) << "the new certificate needs a new handshake";
}

TEST_F(Upkeep, AFailedRotationLeavesTheOldPairWorking) {
  // A certificate from the test CA for some other key.
  auto other = build_enrollment_csr();
  ASSERT_TRUE(other);
  const std::string foreign = backend().sign_csr(other->csr_pem, "dev-other");
  struct Case {
    const char* name;
    json reply;
    std::optional<SecretSlot> failing_write;
    const char* error;
  } cases[] = {
      {"no fingerprint",
       {{"json", {{"success", true}, {"data", {{"agentCertificatePem", foreign}, {"expiresAt", "x"}}}}}},
       std::nullopt,
       "json error: missing field `agentCertificateFingerprint`"},
      {"certificate for another key",
       {{"json", {{"success", true},
                  {"data", {{"agentCertificatePem", foreign}, {"agentCertificateFingerprint", "f"}, {"expiresAt", "x"}}}}}},
       std::nullopt,
       "invalid certificate: the certificate does not belong to the new key"},
      {"certificate write fails", renewal("dev-keep"), SecretSlot::AgentCert,
       "key store error: set_secret: refused by the test"},
      {"backend refuses", {{"status", 403}, {"json", {{"success", false}, {"error", {{"code", "x"}, {"message", "no"}}}}}},
       std::nullopt, "backend rejected request (403): no"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& u : kUnloadable) all.push_back({u.name, renewal("dev-keep", u.certificate), std::nullopt, u.error});
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    SetUp();
    LogCapture logs;
    const std::string old_fingerprint = enrol("dev-keep", 30);
    const auto before = store->pair_and_id();
    heartbeat_replies();
    backend().route("POST", "/api/agent/cert/refresh", c.reply);
    store->failing_write = c.failing_write;
    Waits w;
    w.limit = 2;
    run_heartbeat(w);
    store->failing_write.reset();

    EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{1, 1})) << "a failed rotation does not fail the beat";
    EXPECT_EQ(store->pair_and_id(), before);
    const auto beats = requests("/api/agent/heartbeat");
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(fingerprint_of(beats[1]), old_fingerprint);
    EXPECT_TRUE(beats[1]["clientCert"]["authorized"].get<bool>());
    EXPECT_EQ(requests("/api/agent/cert/refresh").size(), 2u) << "tried again after the next accepted beat";
    const auto failed = logs.lines_with("cert refresh check failed (non-fatal)");
    ASSERT_EQ(failed.size(), 2u) << logs.text();
    EXPECT_NE(failed[0].find(std::string(" WARN cert refresh check failed (non-fatal) error=") + c.error),
              std::string::npos)
        << failed[0];
    EXPECT_TRUE(logs.lines_with("mTLS cert rotated").empty());
  }
}

TEST_F(Upkeep, AnEnrolmentReplyTheClientCannotLoadIsRefusedAndTheOldPairKeepsBeating) {
  for (const auto& u : kUnloadable) {
    SCOPED_TRACE(u.name);
    SetUp();
    const std::string old_fingerprint = enrol("dev-keep", 40);
    // As after a pairing: the next call enrols again.
    ASSERT_TRUE(store->delete_secret(SecretSlot::PelmorId));
    const auto before = store->pair_and_id();
    auto refused = enrol_with("dev-new", 40, u.certificate);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display().rfind(u.error, 0), 0u) << refused.error().display();
    EXPECT_EQ(store->pair_and_id(), before) << "nothing written";

    heartbeat_replies();
    Waits w;
    run_heartbeat(w);
    EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{1})) << "the beat was accepted";
    const auto beats = requests("/api/agent/heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(fingerprint_of(beats[0]), old_fingerprint);
    EXPECT_TRUE(beats[0]["clientCert"]["authorized"].get<bool>());
    EXPECT_EQ(beats[0]["clientCert"]["deviceId"], "dev-keep");
  }
}

// ---- the credential lock ----

// Each case runs a second credential writer while the first one's exchange is in flight, and the first
// certificate write is slow: without the lock the other writer's key and certificate would land
// between the first one's key and certificate.
TEST_F(Upkeep, APairingBesideAnEnrolmentLeavesOneMatchingPair) {
  backend().route("POST", "/api/auth/login", {{"json", {{"success", true}, {"data", {{"accessToken", "tok-lock-7"}}}}}});
  backend().route("POST", "/api/agent/pair",
                  {{"json", {{"success", true},
                             {"data", {{"deviceId", "dev-paired"},
                                       {"agentCertificatePem", "$certPem"},
                                       {"agentCertificateFingerprint", "$fingerprint256"},
                                       {"expiresAt", "2027-01-01T00:00:00Z"}}}}},
                   {"signCsr", {{"deviceId", "dev-paired"}, {"days", 40}}},
                   {"delayMs", 300}});
  backend().route("POST", "/api/quick-support/code",
                  {{"json", {{"success", true}, {"data", {{"code", "482913"}, {"expiresAt", "x"}}}}}});
  route_enrolment("dev-enrolled", 40, "$certPem", 300);
  store->slow_cert_write_ms = 800;

  auto enrolling = spawn(run_ensure_enrolled(*store, config, DeviceFactSources{}));
  auto pairing = spawn(pair_with_credentials(*store, config, "user@example.test", "pw-lock-test-1", DeviceFactSources{}));
  const auto enrolled = *enrolling.get();
  const auto paired = *pairing.get();
  ASSERT_TRUE(enrolled) << enrolled.error().display();
  ASSERT_TRUE(paired) << paired.error().display();
  EXPECT_EQ(requests("/api/devices/enroll").size(), 1u);
  EXPECT_EQ(requests("/api/agent/pair").size(), 1u);
  expect_one_matching_pair();
}

TEST_F(Upkeep, ARotationBesideAnEnrolmentLeavesOneMatchingPair) {
  enrol("dev-rot", 30);
  // As after a pairing: the next enrolment call enrols again.
  ASSERT_TRUE(store->delete_secret(SecretSlot::PelmorId));
  json refresh = renewal("dev-rot");
  refresh["delayMs"] = 300;
  backend().route("POST", "/api/agent/cert/refresh", refresh);
  route_enrolment("dev-enrolled", 40, "$certPem", 300);
  auto client = build_mtls_client(*store);
  ASSERT_TRUE(client) << client.error().display();
  store->slow_cert_write_ms = 800;

  auto rotating = spawn(maybe_rotate_cert(store, config, *client, std::time(nullptr)));
  // The enrolment comes while the renewal is in flight.
  for (int i = 0; i < 500 && requests("/api/agent/cert/refresh").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto enrolling = spawn(run_ensure_enrolled(*store, config, DeviceFactSources{}));
  const auto rotated = *rotating.get();
  const auto enrolled = *enrolling.get();
  ASSERT_TRUE(rotated) << rotated.error().display();
  EXPECT_TRUE(*rotated);
  ASSERT_TRUE(enrolled) << enrolled.error().display();
  EXPECT_EQ(requests("/api/agent/cert/refresh").size(), 1u);
  EXPECT_EQ(requests("/api/devices/enroll").size(), 2u) << "the first one made the old pair";
  expect_one_matching_pair();
}

// ---- session poll ----

class SessionPoll : public Upkeep {
 protected:
  // Ends a session the test may have started while the runtime is still there to run its tasks. It
  // also runs after tests that started none, so stopping an idle manager must work.
  void TearDown() override { testing::run_void(runtime, SessionManager::stop(manager)); }

  // Reads the status under the manager's lock and returns a copy. The manager is passed by value,
  // so the coroutine keeps it alive while suspended.
  static rt::awaitable<SessionStatus> status_of(SharedSessionManager manager) {
    auto guard = co_await manager->lock();
    rt::awaitable<SessionStatus> reading = guard->status();
    SessionStatus s = co_await std::move(reading);
    co_return s;
  }
  // Takes the manager's lock, then the state's. Only the status is replaced; no session is started
  // or stopped, so the loop can be shown any status without a real one.
  static rt::awaitable<void> force_status(SharedSessionManager manager, SessionStatus status) {
    auto outer = co_await manager->lock();
    auto inner = co_await outer->state->lock();
    inner->status = std::move(status);
  }

  // Waits as the poll would, but only until the session it started has left Connecting (bounded).
  struct PollWaits : Waits {
    SharedSessionManager manager;
    // The clock the loop sees. It starts at the real time, but then moves only when poll_wait or a
    // hook advances it.
    Clock::time_point now = Clock::now();
  };
  static rt::awaitable<void> poll_wait(PollWaits* w, std::uint64_t secs) {
    // At most 250 steps of 20 ms, about 5 s. Without this pause the next pass could still find the
    // session connecting, and the number of polls would depend on timing.
    for (int i = 0; i < 250; ++i) {
      const SessionStatus s = co_await status_of(w->manager);
      if (!std::holds_alternative<SessionStatus::Connecting>(s.value)) break;
      co_await rt::sleep_for(std::chrono::milliseconds(20));
    }
    // Advanced before the wait is recorded, because recording runs the hook, which may move the
    // clock further, and may then throw to end the loop.
    w->now += std::chrono::seconds(secs);
    co_await recorded_wait(w, secs);
  }

  void run_poll(PollWaits& w) {
    w.manager = manager;
    SessionPollSeams s;
    s.sleep = [&w](std::uint64_t secs) { return poll_wait(&w, secs); };
    s.now = [&w] { return w.now; };
    EXPECT_THROW(testing::run_void(runtime, run_session_poll_loop(manager, config, store, s)), StopLoop);
  }

  // The token is built from the session id, so a test can tell from the signaling request which
  // session was joined.
  void pending(const std::string& session_id, int times = 0, const std::string& signaling_url = "/signal") {
    backend().route("POST", "/api/agent/sessions/poll",
                    {{"json", {{"success", true},
                               {"data", {{"session", {{"sessionId", session_id},
                                                      {"sessionType", "SCHEDULED"},
                                                      {"status", "PENDING"},
                                                      {"signalingUrl", signaling_url},
                                                      {"connectToken", "tok-" + session_id},
                                                      {"iceServers", json::array({{{"urls", {"stun:127.0.0.1:3478"}}}})}}}}}}}},
                    times);
  }
  // A success without a session. The loop treats it as an ordinary pass and waits the normal
  // period, not the 30 s of a failure.
  void nothing_pending() {
    backend().route("POST", "/api/agent/sessions/poll", {{"json", {{"success", true}, {"data", {{"session", nullptr}}}}}});
  }

  SharedSessionManager manager = make_session_manager();
};

TEST_F(SessionPoll, WithoutADeviceIdNothingIsAsked) {
  LogCapture logs;
  nothing_pending();
  PollWaits w;
  w.limit = 2;
  run_poll(w);
  EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{30, 30}));
  EXPECT_TRUE(requests("/api/agent/sessions/poll").empty());
  // Written on each unpaired pass, unlike the heartbeat's warning, which appears once.
  EXPECT_EQ(logs.lines_with("DEBUG session poll: not paired yet; backing off").size(), 2u) << logs.text();
}

TEST_F(SessionPoll, AScheduledSessionIsStartedAndJoinsTheSignalingRoom) {
  LogCapture logs;
  // Takes the directory that holds the backend's CA file, so both servers work from the same
  // certificate files.
  testing::TestSignaling sig(std::filesystem::path(backend().ca_file()).parent_path().string());
  const std::string fingerprint = enrol("dev-poll", 40);
  nothing_pending();
  // An https signaling URL: the agent dials it as wss.
  pending("s-1", 1, "https://127.0.0.1:" + std::to_string(sig.port()) + "/ws");
  PollWaits w;
  w.limit = 1;
  run_poll(w);
  EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{1}));
  const auto polls = requests("/api/agent/sessions/poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["body"], R"({"deviceId":"dev-poll"})");
  EXPECT_EQ(fingerprint_of(polls[0]), fingerprint);
  EXPECT_EQ(TestBackend::header_of(polls[0], "Content-Type"), "application/json");

  const json conn = sig.wait_connection();
  EXPECT_EQ(conn["path"], "/ws");
  // The connectToken from the poll reply travels as resumeToken.
  EXPECT_EQ(conn["rawQuery"], "resumeToken=tok-s-1&role=device&sessionId=s-1");
  // Blocks until a text frame from the agent has arrived, since the session goes on in the
  // background after the poll loop has ended.
  auto frames = sig.wait_frames([](const json& f) { return f["dir"] == "in" && f["kind"] == "text"; });
  EXPECT_EQ(frames.back()["text"], R"({"type":"register_device","sessionId":"s-1"})");

  const auto discovered = logs.lines_with("session discovered via poll; joining signaling room");
  ASSERT_EQ(discovered.size(), 1u) << logs.text();
  EXPECT_NE(discovered[0].find(R"(  INFO session discovered via poll; joining signaling room session_id="s-1" session_type="SCHEDULED")"),
            std::string::npos)
      << discovered[0];
  EXPECT_EQ(logs.lines_with(R"(DEBUG session runtime started session_id="s-1")").size(), 1u) << logs.text();
}

TEST_F(SessionPoll, PollsPauseWhileASessionRunsAndResumeAfterItEndsOrFails) {
  enrol("dev-pause", 40);
  nothing_pending();
  using S = SessionStatus;
  PollWaits w;
  w.limit = 6;
  std::vector<std::size_t> polls_at_wait;
  w.on_wait = [&](Waits& waits) {
    polls_at_wait.push_back(requests("/api/agent/sessions/poll").size());
    // Passes 2 and 3 find a session running; pass 4 a failed one; pass 5 an idle manager.
    const std::size_t n = waits.seconds.size();
    // Sets the status inside the first wait, so the second pass already sees a running session.
    if (n == 1) testing::run_void(runtime, force_status(manager, S{S::Connected{"busy", 1}}));
    if (n == 3) testing::run_void(runtime, force_status(manager, S{S::Error{"signaling failed"}}));
    if (n == 4) testing::run_void(runtime, force_status(manager, S{S::Idle{}}));
  };
  run_poll(w);
  // A skipped pass waits the normal period too; neither the running nor the failed session causes
  // a back-off.
  EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{1, 1, 1, 1, 1, 1}));
  // Pass 1 polls. Passes 2 and 3 see Connected and skip, so the count stays at 1. Pass 4 sees
  // Error and pass 5 Idle, and both poll, as does pass 6: 2, 3, 4.
  EXPECT_EQ(polls_at_wait, (std::vector<std::size_t>{1, 1, 1, 2, 3, 4}));
}

TEST_F(SessionPoll, TheSameSessionWithinTenSecondsIsIgnored) {
  LogCapture logs;
  enrol("dev-again", 40);
  pending("s-1");
  PollWaits w;
  // The fake clock advances by each wait: s-1 is started at 0 and offered again at 1 ... 9; the
  // eleventh pass (t = 10) is offered s-2.
  w.limit = 11;
  w.on_wait = [&](Waits& waits) {
    // The tenth wait has already moved the clock to 10. An offer of s-1 at that moment would be
    // allowed to start again, so the switch to s-2 has to happen here.
    if (waits.seconds.size() == 10) pending("s-2");
  };
  run_poll(w);
  const auto started = logs.lines_with("session discovered via poll");
  ASSERT_EQ(started.size(), 2u) << logs.text();
  EXPECT_NE(started[0].find(R"(session_id="s-1")"), std::string::npos);
  EXPECT_NE(started[1].find(R"(session_id="s-2")"), std::string::npos) << "a new id starts at once";
}

TEST_F(SessionPoll, TheSameSessionIsStartedAgainAfterTenSeconds) {
  LogCapture logs;
  enrol("dev-rejoin", 40);
  pending("s-1");
  // Added last and limited to one reply, so it answers the first pass; from the second on, s-1 is
  // offered.
  backend().route("POST", "/api/agent/sessions/poll", {{"json", {{"success", true}, {"data", {{"session", nullptr}}}}}}, 1);
  PollWaits w;
  w.limit = 3;
  // Passes at t = 0 (nothing pending), 1 (s-1 started), then 1 + 10 = 11 (s-1 again, 10 s later).
  w.on_wait = [&](Waits& waits) {
    // The second wait has already moved the clock from 1 to 2, and 9 more make 11. That is exactly
    // 10 s after the start at 1, so the limit itself already allows a new start.
    if (waits.seconds.size() == 2) w.now += std::chrono::seconds(9);
  };
  run_poll(w);
  EXPECT_EQ(logs.lines_with(R"(session discovered via poll; joining signaling room session_id="s-1")").size(), 2u)
      << logs.text();
}

TEST_F(SessionPoll, FailuresWait30Seconds) {
  LogCapture logs;
  enrol("dev-fail", 40);
  // The session carries only its id, so parsing stops at the first missing field, sessionType,
  // which the log line below names.
  backend().route("POST", "/api/agent/sessions/poll",
                  {{"json", {{"success", true}, {"data", {{"session", {{"sessionId", "s"}}}}}}}});
  PollWaits w;
  w.limit = 2;
  run_poll(w);
  // The wait stays at 30 s and does not grow with repeated failures, unlike the heartbeat's.
  EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{30, 30}));
  const auto failed = logs.lines_with("session poll failed; backing off");
  ASSERT_EQ(failed.size(), 2u) << logs.text();
  EXPECT_NE(failed[0].find(" WARN session poll failed; backing off error=json error: missing field `sessionType`"),
            std::string::npos)
      << failed[0];
}

TEST_F(SessionPoll, AFailedStartWarnsTwiceWaits30SecondsAndKeepsTheIdForTenSeconds) {
  LogCapture logs;
  enrol("dev-race", 40);
  pending("s-1");
  // Between the poll's status check and its start, a session started from the page takes the manager
  // (here: when the pass reads the device id), so the poll's start is refused.
  store->hooked_read = SecretSlot::DeviceId;
  store->on_read = [&] {
    testing::run_void(runtime, force_status(manager, SessionStatus{SessionStatus::Connected{"from-the-page", 1}}));
  };
  PollWaits w;
  const Clock::time_point attempt = w.now;
  w.limit = 3;
  // The fake clock puts the next passes 9 s and then 10 s after the failed attempt.
  w.on_wait = [&](Waits& waits) {
    if (waits.seconds.size() == 1) testing::run_void(runtime, force_status(manager, SessionStatus{SessionStatus::Idle{}}));
    w.now = attempt + std::chrono::seconds(8 + waits.seconds.size());
  };
  run_poll(w);

  EXPECT_EQ(w.seconds, (std::vector<std::uint64_t>{30, 1, 1})) << "30 s after the failed start";
  EXPECT_EQ(requests("/api/agent/sessions/poll").size(), 3u);
  const std::string refusal =
      R"(error=internal: session already in state Connected { session_id: "from-the-page", started_at: 1 })";
  const auto failed = logs.lines_with("failed to start discovered session");
  ASSERT_EQ(failed.size(), 1u) << logs.text();
  EXPECT_NE(failed[0].find(" WARN failed to start discovered session " + refusal), std::string::npos) << failed[0];
  const auto backing_off = logs.lines_with("session poll failed; backing off");
  ASSERT_EQ(backing_off.size(), 1u) << logs.text();
  EXPECT_NE(backing_off[0].find(" WARN session poll failed; backing off " + refusal), std::string::npos)
      << backing_off[0];
  // Attempted at 0, ignored at 9 s (the same id is kept although its start failed), started at 10 s.
  EXPECT_EQ(logs.lines_with(R"(session discovered via poll; joining signaling room session_id="s-1")").size(), 2u)
      << logs.text();
  EXPECT_EQ(logs.lines_with(R"(session runtime started session_id="s-1")").size(), 1u) << logs.text();
}

TEST_F(SessionPoll, ASessionsSecretsLeaveTheMaskWithItAndTheLongLivedOnesStay) {
  testing::TestSignaling sig(std::filesystem::path(backend().ca_file()).parent_path().string());
  enrol("dev-mask", 40);
  ASSERT_TRUE(store->set_string(SecretSlot::SavedPassword, "saved-pass-of-the-mask-test"));
  const std::string key = store->entry(SecretSlot::AgentCertKey);
  const std::string key_line = key.substr(key.find('\n') + 1, key.find('\n', key.find('\n') + 1) - key.find('\n') - 1);
  ASSERT_GE(key_line.size(), log::kMinSecretLineLength);

  SessionParams page;
  page.session_id = "masked";
  page.signaling_url = "wss://127.0.0.1:" + std::to_string(sig.port()) + "/ws";
  page.device_jwt = "jwt-of-the-mask-test-0123";
  page.connect_token = "connect-token-of-the-mask-test";
  page.ice_servers = {{{"turn:127.0.0.1:9"}, std::string("turn-user-of-the-mask-test"), std::string("turn-pass-of-the-mask-test")}};
  auto started = testing::run(runtime, SessionManager::start(manager, page));
  ASSERT_TRUE(started) << started.error().display();
  sig.wait_connection();
  const std::vector<std::string> session_values = {"connect-token-of-the-mask-test", "turn-user-of-the-mask-test",
                                                   "turn-pass-of-the-mask-test"};
  const std::vector<std::string> long_lived = {key_line, "saved-pass-of-the-mask-test", "jwt-of-the-mask-test-0123"};
  for (const auto& v : session_values) EXPECT_EQ(log::mask_secrets(v), "<redacted>") << "while it runs: " << v;

  testing::run_void(runtime, SessionManager::stop(manager));
  for (const auto& v : session_values) EXPECT_EQ(log::mask_secrets(v), v) << "after its end: " << v;
  for (const auto& v : long_lived) EXPECT_EQ(log::mask_secrets(v), "<redacted>") << v;
}

TEST_F(SessionPoll, AFailedSessionDoesNotEndPolling) {
  LogCapture logs;
  enrol("dev-after-failure", 40);
  pending("s-9");
  // A session started from the page fails (nothing listens there) and stays Error.
  SessionParams page;
  page.session_id = "from-the-page";
  page.signaling_url = "ws://127.0.0.1:" + std::to_string(TestBackend::unused_port()) + "/signal";
  // Success here means only that the session was started. The failed connection shows later in the
  // status, which is why the loop below watches it.
  auto started = testing::run(runtime, SessionManager::start(manager, page));
  ASSERT_TRUE(started) << started.error().display();
  SessionStatus s;
  // Gives up after about 5 s. The ASSERT that follows then reports the status last seen.
  for (int i = 0; i < 250 && !std::holds_alternative<SessionStatus::Error>(s.value); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s = testing::run(runtime, status_of(manager));
  }
  ASSERT_TRUE(std::holds_alternative<SessionStatus::Error>(s.value)) << session_status_json(s);

  PollWaits w;
  w.limit = 1;
  run_poll(w);
  // An Error status does not count as a running session, so the very first pass polls.
  EXPECT_EQ(requests("/api/agent/sessions/poll").size(), 1u);
  EXPECT_EQ(logs.lines_with(R"(session discovered via poll; joining signaling room session_id="s-9")").size(), 1u)
      << logs.text();
  // Discovery alone would not prove a start; this line shows that the manager accepted s-9
  // although the failed session was still recorded.
  EXPECT_EQ(logs.lines_with(R"(session runtime started session_id="s-9")").size(), 1u) << logs.text();
}

}  // namespace
}  // namespace pelmor
