// Enrolment, the consent relay and the unattended password against the test backend (which verifies
// and signs the real certificate requests) and the real keyring; the enrolled certificate then
// authenticates on the backend's listener that requires one.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>

#include "api_client.hpp"
#include "commands.hpp"
#include "logging/log.hpp"
#include "secure_store.hpp"
#include "state.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_backend.hpp"
#include "support/test_pki.hpp"

namespace pelmor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::TestBackend;

constexpr std::array<SecretSlot, 8> kSlots = {SecretSlot::IdentityPrivate, SecretSlot::IdentityPublic,
                                               SecretSlot::AgentCert,       SecretSlot::AgentCertKey,
                                               SecretSlot::DeviceId,        SecretSlot::PelmorId,
                                               SecretSlot::SavedEmail,      SecretSlot::SavedPassword};
constexpr std::string_view kEnroll = "/api/devices/enroll";
constexpr std::string_view kPending = "/api/agent/sessions/pending-consent";
constexpr std::string_view kConsent = "/api/agent/sessions/consent";
constexpr std::string_view kPassword = "/api/agent/devices/unattended-password";

using Snapshot = std::map<SecretSlot, std::optional<std::string>>;

// The keyring with one slot's writes failing on demand.
class FaultyStore final : public SecretStore {
 public:
  SystemSecretStore real;
  std::optional<SecretSlot> fail_set;

  Result<void> set_secret(SecretSlot slot, SecretBytes value) override {
    if (fail_set == slot) return AgentError::key_store("set_secret: refused for the test");
    return real.set_secret(slot, std::move(value));
  }
  Result<std::optional<SecretBytes>> get_secret(SecretSlot slot) override { return real.get_secret(slot); }
  Result<void> delete_secret(SecretSlot slot) override { return real.delete_secret(slot); }
};

std::optional<std::string> fixed_host() { return std::string("desk-7"); }

class Enrolment : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new TestBackend();
    facts_dir_ = new testing::ScratchDir("pelmor-enrol-facts");
    std::ofstream(*facts_dir_ / "os-release") << "PRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    std::ofstream(*facts_dir_ / "machine-id") << "0123456789abcdef\n";
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete facts_dir_;
  }
  void SetUp() override {
    backend().command({{"cmd", "clearRoutes"}});
    backend().command({{"cmd", "clearLog"}});
    for (const SecretSlot slot : kSlots) ASSERT_TRUE(store_.delete_secret(slot).ok());
  }

  static TestBackend& backend() { return *backend_; }

  static DeviceFactSources sources() {
    DeviceFactSources s;
    s.host_name_bytes = fixed_host;
    s.os_release_path = *facts_dir_ / "os-release";
    s.lsb_release_path = *facts_dir_ / "lsb-release";
    s.machine_id_path = *facts_dir_ / "machine-id";
    return s;
  }

  // Trailing slashes: exactly one "/" must come before "api/".
  static AgentConfig config(const std::string& base) {
    AgentConfig c;
    c.api_base_url = base + "//";
    c.agent_version = "0.2.8";
    return c;
  }
  static AgentConfig lenient() { return config(backend().origin()); }
  static AgentConfig strict() { return config(backend().strict_url("")); }

  static json enroll_data(const std::string& device_id, const std::string& pelmor_id) {
    return {{"deviceId", device_id},
            {"pelmorId", pelmor_id},
            {"agentCertificatePem", "$certPem"},
            {"agentCertificateKeyPem", decoy_key()},
            {"agentCertificateFingerprint", "$fingerprint256"},
            {"expiresAt", "2027-01-01T00:00:00Z"}};
  }
  // A reply that carries the certificate the backend signs from the request's own CSR.
  static json signed_reply(json data, const std::string& device_id, int delay_ms = 0) {
    json reply = {{"json", {{"success", true}, {"data", std::move(data)}}}, {"signCsr", {{"deviceId", device_id}}}};
    if (delay_ms > 0) reply["delayMs"] = delay_ms;
    return reply;
  }
  static void route_enrolment(const std::string& device_id, const std::string& pelmor_id, int delay_ms = 0) {
    backend().route("POST", kEnroll, signed_reply(enroll_data(device_id, pelmor_id), device_id, delay_ms));
  }
  static const std::string& decoy_key() {
    static const std::string key = testing::ed25519_v2_pem(testing::make_key(testing::KeyType::Ed25519).get());
    return key;
  }

  Result<EnrollResult> enrol(SecretStore& store, AgentConfig cfg) {
    return testing::run(runtime_, run_ensure_enrolled(store, std::move(cfg), sources()));
  }
  Result<EnrollResult> enrol() { return enrol(store_, lenient()); }

  // Enrols as `device_id` for the consent and password tests.
  void enrolled_as(const std::string& device_id) {
    route_enrolment(device_id, "111222333");
    auto r = enrol();
    ASSERT_TRUE(r.ok()) << r.error().display();
    backend().command({{"cmd", "clearLog"}});
  }

  std::optional<std::string> stored(SecretSlot slot) {
    auto v = store_.get_secret(slot);
    EXPECT_TRUE(v.ok());
    if (!v.ok() || !v->has_value()) return std::nullopt;
    return std::string((*v)->view());
  }
  Snapshot snapshot() {
    Snapshot s;
    for (const SecretSlot slot : kSlots) s[slot] = stored(slot);
    return s;
  }
  void put(SecretSlot slot, const std::string& value) { ASSERT_TRUE(store_.set_string(slot, value).ok()); }
  // Six entries from an earlier life of the computer.
  void put_old_enrolment() {
    put(SecretSlot::IdentityPrivate, "old-private");
    put(SecretSlot::IdentityPublic, "old-public");
    put(SecretSlot::AgentCert, "old-cert");
    put(SecretSlot::AgentCertKey, "old-key");
    put(SecretSlot::DeviceId, "old-device");
    put(SecretSlot::PelmorId, "999888777");
  }

  std::vector<json> requests(std::string_view path) {
    std::vector<json> out;
    for (const auto& e : backend().log()) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }

  static std::string text(const Result<EnrollResult>& r) { return r.ok() ? "ok" : r.error().display(); }
  static std::string text(const Result<void>& r) { return r.ok() ? "ok" : r.error().display(); }

  rt::Runtime runtime_{2};
  SystemSecretStore store_;

 private:
  static TestBackend* backend_;
  static testing::ScratchDir* facts_dir_;
};

TestBackend* Enrolment::backend_ = nullptr;
testing::ScratchDir* Enrolment::facts_dir_ = nullptr;

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(Enrolment, FreshEnrolmentStoresTheSignedPairAndTheStrictPortAcceptsIt) {
  route_enrolment("dev-1", "123456789");
  auto r = enrol();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->device_id, "dev-1");
  EXPECT_EQ(r->pelmor_id, "123456789");

  // The body: the record's keys in order, compact, with this computer's facts.
  const auto sent = requests(kEnroll);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["listener"], "lenient");
  EXPECT_EQ(sent[0]["url"], "/api/devices/enroll");
  EXPECT_EQ(TestBackend::header_of(sent[0], "Content-Type"), "application/json");
  const std::string body = sent[0]["body"];
  const ordered_json parsed = ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceName", "hostname", "osName", "osVersion", "agentVersion",
                                            "deviceFingerprintHash", "devicePublicKey", "csrPem"}));
  EXPECT_EQ(body, parsed.dump()) << "compact, in field order";
  EXPECT_EQ(parsed["deviceName"], "desk-7");
  EXPECT_EQ(parsed["hostname"], "desk-7");
  EXPECT_EQ(parsed["osName"], "Debian GNU/Linux");
  EXPECT_EQ(parsed["osVersion"], "12");
  EXPECT_EQ(parsed["agentVersion"], "0.2.8");
  EXPECT_EQ(parsed["deviceFingerprintHash"], device_fingerprint_hash(sources()));
  EXPECT_EQ(parsed["devicePublicKey"].get<std::string>().size(), 43u);
  EXPECT_EQ(parsed["csrPem"].get<std::string>().rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);

  // The backend's reading of the request.
  const json csr = sent[0]["csr"];
  EXPECT_EQ(csr["verified"], true) << csr;
  EXPECT_EQ(csr["keyType"], "ED25519") << csr;
  std::smatch m;
  const std::string subject = csr["subject"];
  ASSERT_TRUE(std::regex_match(subject, m, std::regex("CN = pelmor-agent-(.*), O = Pelmor"))) << subject;
  const std::string cn_uuid = m[1];
  ASSERT_EQ(csr["sans"].size(), 1u) << csr;
  const std::string san = csr["sans"][0];
  ASSERT_TRUE(std::regex_match(san, m, std::regex("DNS:agent\\.(.*)\\.local"))) << san;
  const std::string san_uuid = m[1];
  EXPECT_TRUE(std::regex_match(cn_uuid, kUuid));
  EXPECT_TRUE(std::regex_match(san_uuid, kUuid));
  EXPECT_NE(cn_uuid, san_uuid);

  // Six entries; the local key, not the reply's decoy.
  const Snapshot s = snapshot();
  ASSERT_TRUE(s.at(SecretSlot::IdentityPrivate).has_value());
  EXPECT_EQ(s.at(SecretSlot::IdentityPrivate)->size(), 32u);
  EXPECT_EQ(s.at(SecretSlot::IdentityPublic), parsed["devicePublicKey"].get<std::string>());
  ASSERT_TRUE(s.at(SecretSlot::AgentCert).has_value());
  EXPECT_EQ(s.at(SecretSlot::AgentCert)->rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  ASSERT_TRUE(s.at(SecretSlot::AgentCertKey).has_value());
  EXPECT_NE(s.at(SecretSlot::AgentCertKey), decoy_key());
  EXPECT_EQ(s.at(SecretSlot::AgentCertKey)->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(check_client_identity(*s.at(SecretSlot::AgentCert), *s.at(SecretSlot::AgentCertKey)).ok());
  EXPECT_EQ(s.at(SecretSlot::DeviceId), "dev-1");
  EXPECT_EQ(s.at(SecretSlot::PelmorId), "123456789");
  EXPECT_EQ(s.at(SecretSlot::SavedEmail), std::nullopt);

  // The stored certificate is the client identity on the listener that requires one.
  backend().route("POST", kPending, {{"json", {{"success", true}, {"data", {{"pending", json::array()}}}}}});
  auto pending = testing::run(runtime_, run_poll_pending_consent(store_, strict()));
  ASSERT_TRUE(pending.ok()) << pending.error().display();
  EXPECT_TRUE(pending->empty());
  const json poll = backend().last_request(kPending);
  EXPECT_EQ(poll["listener"], "strict");
  EXPECT_EQ(poll["clientCert"]["authorized"], true);
  EXPECT_EQ(poll["clientCert"]["deviceId"], "dev-1");

  // Enrolled: the next call answers from the store and sends nothing.
  auto again = enrol();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->device_id, "dev-1");
  EXPECT_EQ(again->pelmor_id, "123456789");
  EXPECT_EQ(requests(kEnroll).size(), 1u);
}

TEST_F(Enrolment, StoredStateDecidesWhetherToEnrol) {
  struct Case {
    const char* what;
    bool device_id, pelmor_id;
    bool enrols;
  } cases[] = {
      {"both identifiers", true, true, false},
      {"only device_id (after a pairing)", true, false, true},
      {"only pelmor_id", false, true, true},
      {"neither", false, false, true},
  };
  for (const auto& c : cases) {
    SetUp();
    put_old_enrolment();
    if (!c.device_id) {
      ASSERT_TRUE(store_.delete_secret(SecretSlot::DeviceId).ok());
    }
    if (!c.pelmor_id) {
      ASSERT_TRUE(store_.delete_secret(SecretSlot::PelmorId).ok());
    }
    const Snapshot before = snapshot();
    route_enrolment("dev-new", "555666777");
    auto r = enrol();
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
    EXPECT_EQ(requests(kEnroll).size(), c.enrols ? 1u : 0u) << c.what;
    const Snapshot after = snapshot();
    if (!c.enrols) {
      EXPECT_EQ(r->device_id, "old-device");
      EXPECT_EQ(r->pelmor_id, "999888777");
      EXPECT_EQ(after, before) << c.what;
      continue;
    }
    EXPECT_EQ(r->device_id, "dev-new") << c.what;
    EXPECT_EQ(r->pelmor_id, "555666777") << c.what;
    for (const SecretSlot slot : {SecretSlot::IdentityPrivate, SecretSlot::IdentityPublic, SecretSlot::AgentCert,
                                  SecretSlot::AgentCertKey, SecretSlot::DeviceId, SecretSlot::PelmorId}) {
      ASSERT_TRUE(after.at(slot).has_value()) << c.what << " " << slot_entry_name(slot);
      EXPECT_NE(after.at(slot), before.at(slot)) << c.what << " " << slot_entry_name(slot);
    }
  }
}

TEST_F(Enrolment, RepliesThatAreRefusedLeaveTheKeyringUnchanged) {
  // A certificate that the backend issued, but for a request of another key.
  auto other = testing::make_key(testing::KeyType::Ed25519);
  const std::string foreign = backend().sign_csr(testing::csr_pem(other.get(), "someone-else"), "dev-x");
  json foreign_data = enroll_data("dev-1", "123456789");
  foreign_data["agentCertificatePem"] = foreign;
  json no_expiry = enroll_data("dev-1", "123456789");
  no_expiry.erase("expiresAt");
  json no_fingerprint = enroll_data("dev-1", "123456789");
  no_fingerprint.erase("agentCertificateFingerprint");
  json number_id = enroll_data("dev-1", "123456789");
  number_id["pelmorId"] = 123456789;

  struct Case {
    const char* what;
    json reply;
    std::string want;  // the error text's beginning
  } cases[] = {
      {"409 envelope",
       {{"status", 409}, {"json", {{"success", false}, {"error", {{"code", "conflict"}, {"message", "device already enrolled"}}}}}},
       "backend rejected request (409): device already enrolled"},
      {"500 plain text", {{"status", 500}, {"body", "upstream down"}}, "backend rejected request (500): upstream down"},
      {"missing expiresAt", signed_reply(no_expiry, "dev-1"), "json error: missing field `expiresAt`"},
      {"missing fingerprint", signed_reply(no_fingerprint, "dev-1"), "json error: missing field `agentCertificateFingerprint`"},
      {"number for a text", signed_reply(number_id, "dev-1"), "json error: invalid type: integer `123456789`, expected a string"},
      {"no envelope", {{"json", enroll_data("dev-1", "1")}}, "json error: missing field `success`"},
      {"a certificate for another key", signed_reply(foreign_data, "dev-1"),
       "invalid certificate: the certificate does not belong to the new key"},
      {"not a certificate", signed_reply([] {
         json d = enroll_data("dev-1", "1");
         d["agentCertificatePem"] = "hello";
         return d;
       }(), "dev-1"),
       "invalid certificate: no certificate in the reply: "},
  };
  for (const auto& c : cases) {
    SetUp();
    put_old_enrolment();
    ASSERT_TRUE(store_.delete_secret(SecretSlot::PelmorId).ok());
    const Snapshot before = snapshot();
    backend().route("POST", kEnroll, c.reply);
    auto r = enrol();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().display().substr(0, c.want.size()), c.want) << c.what << ": " << r.error().display();
    EXPECT_EQ(snapshot(), before) << c.what;
    EXPECT_EQ(requests(kEnroll).size(), 1u) << c.what;
  }
}

TEST_F(Enrolment, AcceptedReplyForms) {
  const json extra = [] {
    json d = enroll_data("dev-a", "100200300");
    d["region"] = {{"nested", json::array({1, 2})}};
    return d;
  }();
  json array_form = json::array({"dev-b", "100200301", "$certPem", nullptr, "$fingerprint256", "2027-01-01"});
  json flag_false = {{"json", {{"success", false}, {"data", enroll_data("dev-c", "100200302")}}}, {"signCsr", {{"deviceId", "dev-c"}}}};
  json envelope_array = {{"json", json::array({true, enroll_data("dev-d", "100200303")})}, {"signCsr", {{"deviceId", "dev-d"}}}};
  json null_key = enroll_data("dev-e", "100200304");
  null_key["agentCertificateKeyPem"] = nullptr;
  struct Case {
    const char* what;
    json reply;
    std::string device_id;
  } cases[] = {
      {"unknown key", signed_reply(extra, "dev-a"), "dev-a"},
      {"data as an array", signed_reply(array_form, "dev-b"), "dev-b"},
      {"success false", flag_false, "dev-c"},
      {"envelope as an array", envelope_array, "dev-d"},
      {"null reply key", signed_reply(null_key, "dev-e"), "dev-e"},
  };
  for (const auto& c : cases) {
    SetUp();
    backend().route("POST", kEnroll, c.reply);
    auto r = enrol();
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
    EXPECT_EQ(r->device_id, c.device_id) << c.what;
    EXPECT_EQ(stored(SecretSlot::DeviceId), c.device_id) << c.what;
    EXPECT_NE(stored(SecretSlot::AgentCertKey), decoy_key()) << c.what;
  }
}

TEST_F(Enrolment, ConcurrentCallsMakeOneEnrolmentAndOneMatchingPair) {
  route_enrolment("dev-1", "123456789", 400);
  auto a = boost::asio::co_spawn(runtime_.executor(), testing::optional_of(run_ensure_enrolled(store_, lenient(), sources())),
                                 boost::asio::use_future);
  auto b = boost::asio::co_spawn(runtime_.executor(), testing::optional_of(run_ensure_enrolled(store_, lenient(), sources())),
                                 boost::asio::use_future);
  const auto ra = *a.get();
  const auto rb = *b.get();
  ASSERT_TRUE(ra.ok()) << ra.error().display();
  ASSERT_TRUE(rb.ok()) << rb.error().display();
  EXPECT_EQ(ra->device_id, rb->device_id);
  EXPECT_EQ(ra->pelmor_id, rb->pelmor_id);
  EXPECT_EQ(requests(kEnroll).size(), 1u);
  const auto cert = stored(SecretSlot::AgentCert);
  const auto key = stored(SecretSlot::AgentCertKey);
  ASSERT_TRUE(cert && key);
  EXPECT_TRUE(check_client_identity(*cert, *key).ok());
  EXPECT_EQ(stored(SecretSlot::DeviceId), ra->device_id);
}

TEST_F(Enrolment, AFailedCertificateWriteKeepsTheOldPairWorkingAndLeavesNoIdentifier) {
  enrolled_as("dev-old");
  const auto old_cert = stored(SecretSlot::AgentCert);
  const auto old_key = stored(SecretSlot::AgentCertKey);
  // A pairing-like state: the identifier is gone, so the next call enrols again.
  ASSERT_TRUE(store_.delete_secret(SecretSlot::DeviceId).ok());

  FaultyStore faulty;
  faulty.fail_set = SecretSlot::AgentCert;
  route_enrolment("dev-new", "444555666");
  auto r = enrol(faulty, lenient());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "key store error: set_secret: refused for the test");
  EXPECT_EQ(stored(SecretSlot::PelmorId), std::nullopt);
  EXPECT_EQ(stored(SecretSlot::AgentCert), old_cert);
  EXPECT_EQ(stored(SecretSlot::AgentCertKey), old_key);

  // The old pair still authenticates.
  put(SecretSlot::DeviceId, "dev-old");
  backend().route("POST", kPending, {{"json", {{"success", true}, {"data", {{"pending", json::array()}}}}}});
  auto pending = testing::run(runtime_, run_poll_pending_consent(store_, strict()));
  ASSERT_TRUE(pending.ok()) << pending.error().display();
  EXPECT_EQ(backend().last_request(kPending)["clientCert"]["deviceId"], "dev-old");

  // And the next call enrols afresh.
  auto next = enrol();
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(next->device_id, "dev-new");
}

// ---- consent relay and the unattended password ----

TEST_F(Enrolment, WithoutADeviceIdNothingIsSent) {
  auto poll = testing::run(runtime_, run_poll_pending_consent(store_, strict()));
  ASSERT_TRUE(poll.ok()) << poll.error().display();
  EXPECT_TRUE(poll->empty());
  EXPECT_EQ(text(testing::run(runtime_, run_respond_consent(store_, strict(), "s1", true))),
            "not paired \u2014 call `pair_device` first");
  EXPECT_EQ(text(testing::run(runtime_, run_set_unattended_password(store_, strict(), std::string("pw")))),
            "not paired \u2014 call `pair_device` first");
  EXPECT_TRUE(backend().log().empty());

  // A device id without a certificate: the mutual-TLS client cannot be built.
  put(SecretSlot::DeviceId, "dev-1");
  auto unpaired = testing::run(runtime_, run_poll_pending_consent(store_, strict()));
  ASSERT_FALSE(unpaired.ok());
  EXPECT_EQ(unpaired.error().display(), "not paired \u2014 call `pair_device` first");
  EXPECT_TRUE(backend().log().empty());
}

TEST_F(Enrolment, PendingConsentIsRelayedAsTheBackendListsIt) {
  enrolled_as("dev-1");
  const json two = {{"pending",
                     {{{"sessionId", "s-late"}, {"createdAt", "2026-12-26T10:00:00Z"}, {"viewer", "x"}},
                      json::array({"s-early", "2026-12-26T09:00:00Z"})}}};
  struct Case {
    const char* what;
    json reply;
    std::string want;  // the answer's JSON, or the error text's beginning
  } cases[] = {
      {"two entries in reply order", {{"json", {{"success", true}, {"data", two}}}},
       R"([{"sessionId":"s-late","createdAt":"2026-12-26T10:00:00Z"},{"sessionId":"s-early","createdAt":"2026-12-26T09:00:00Z"}])"},
      {"empty", {{"json", {{"success", true}, {"data", {{"pending", json::array()}}}}}}, "[]"},
      {"createdAt a number", {{"json", {{"success", true}, {"data", {{"pending", {{{"sessionId", "s"}, {"createdAt", 5}}}}}}}}},
       "json error: invalid type: integer `5`, expected a string"},
      {"pending null", {{"json", {{"success", true}, {"data", {{"pending", nullptr}}}}}}, "json error: invalid type: null"},
      {"pending an object", {{"json", {{"success", true}, {"data", {{"pending", {{"sessionId", "s"}, {"createdAt", "t"}}}}}}}},
       "json error: invalid type: map"},
      {"403 envelope", {{"status", 403}, {"json", {{"success", false}, {"error", {{"code", "forbidden"}, {"message", "device revoked"}}}}}},
       "backend rejected request (403): device revoked"},
      {"502 text", {{"status", 502}, {"body", "bad gateway"}}, "backend rejected request (502): bad gateway"},
  };
  for (const auto& c : cases) {
    backend().command({{"cmd", "clearRoutes"}});
    backend().route("POST", kPending, c.reply);
    auto r = testing::run(runtime_, run_poll_pending_consent(store_, strict()));
    const std::string got = r.ok() ? pelmor::json::write(*r) : r.error().display();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
    const json sent = backend().last_request(kPending);
    EXPECT_EQ(sent["body"], R"({"deviceId":"dev-1"})") << c.what;
    EXPECT_EQ(TestBackend::header_of(sent, "Content-Type"), "application/json");
    EXPECT_EQ(sent["clientCert"]["deviceId"], "dev-1");
  }
}

TEST_F(Enrolment, ConsentAnswers) {
  enrolled_as("dev-1");
  struct Case {
    const char* what;
    std::string session_id;
    bool accept;
    json reply;
    std::string body, want;
  } cases[] = {
      {"refusal", "s1", false, {{"status", 200}, {"json", {{"success", true}, {"data", nullptr}}}},
       R"({"accept":false,"deviceId":"dev-1","sessionId":"s1"})", "ok"},
      {"204 without a body", "s2", true, {{"status", 204}}, R"({"accept":true,"deviceId":"dev-1","sessionId":"s2"})", "ok"},
      {"success false", "s3", true, {{"json", {{"success", false}}}}, R"({"accept":true,"deviceId":"dev-1","sessionId":"s3"})", "ok"},
      {"empty session id", "", true, {{"body", "not json"}}, R"({"accept":true,"deviceId":"dev-1","sessionId":""})", "ok"},
      {"409 plain text", "s4", true, {{"status", 409}, {"body", "already answered"}},
       R"({"accept":true,"deviceId":"dev-1","sessionId":"s4"})", "backend rejected request (409): already answered"},
      {"403 envelope shown raw", "s5", true,
       {{"status", 403}, {"json", {{"success", false}, {"error", {{"code", "c"}, {"message", "m"}}}}}},
       R"({"accept":true,"deviceId":"dev-1","sessionId":"s5"})",
       R"(backend rejected request (403): {"error":{"code":"c","message":"m"},"success":false})"},
      {"500 body cut off", "s6", false, {{"status", 500}, {"body", "partial"}, {"cutOff", true}},
       R"({"accept":false,"deviceId":"dev-1","sessionId":"s6"})", "backend rejected request (500): "},
  };
  for (const auto& c : cases) {
    backend().command({{"cmd", "clearRoutes"}});
    backend().route("POST", kConsent, c.reply);
    const std::string got = text(testing::run(runtime_, run_respond_consent(store_, strict(), c.session_id, c.accept)));
    EXPECT_EQ(got, c.want) << c.what;
    const json sent = backend().last_request(kConsent);
    EXPECT_EQ(sent["body"], c.body) << c.what;
    EXPECT_EQ(sent["clientCert"]["deviceId"], "dev-1") << c.what;
  }
}

TEST_F(Enrolment, UnattendedPassword) {
  enrolled_as("dev-1");
  struct Case {
    const char* what;
    std::optional<std::string> password;
    json reply;
    std::string body, want;
  } cases[] = {
      {"none", std::nullopt, {{"status", 200}}, R"({"deviceId":"dev-1","password":null})", "ok"},
      {"empty", std::string(), {{"status", 200}}, R"({"deviceId":"dev-1","password":""})", "ok"},
      {"text, reply not JSON", std::string("p\u00e4ss \"w\""), {{"body", "<html>"}},
       R"({"deviceId":"dev-1","password":"p)" "\u00e4" R"(ss \"w\""})", "ok"},
      {"403 envelope shown raw", std::string("x"),
       {{"status", 403}, {"json", {{"success", false}, {"error", {{"code", "c"}, {"message", "weak"}}}}}},
       R"({"deviceId":"dev-1","password":"x"})",
       R"(backend rejected request (403): {"error":{"code":"c","message":"weak"},"success":false})"},
  };
  for (const auto& c : cases) {
    backend().command({{"cmd", "clearRoutes"}});
    backend().route("POST", kPassword, c.reply);
    const std::string got = text(testing::run(runtime_, run_set_unattended_password(store_, strict(), c.password)));
    EXPECT_EQ(got, c.want) << c.what;
    const json sent = backend().last_request(kPassword);
    EXPECT_EQ(sent["body"], c.body) << c.what;
    EXPECT_EQ(sent["clientCert"]["deviceId"], "dev-1") << c.what;
  }
}

// ---- the command bodies as the page meets them ----

template <class T>
std::string answer_text(const CommandResult<T>& result) {
  const shell::Answer a = to_answer(result);
  return (a.ok ? "ok " : "failed ") + a.json;
}

TEST_F(Enrolment, CommandAnswers) {
  // The plain client has no certificate for the strict listener: the lenient one serves both.
  setenv("PELMOR_API_BASE_URL", (backend().origin() + "/").c_str(), 1);
  EXPECT_EQ(answer_text(testing::run(runtime_, poll_pending_consent())), "ok []");
  EXPECT_EQ(answer_text(testing::run(runtime_, respond_consent("s1", true))),
            "failed \"not paired \u2014 call `pair_device` first\"");

  route_enrolment("dev-1", "123456789");
  EXPECT_EQ(answer_text(testing::run(runtime_, ensure_enrolled())), R"(ok {"deviceId":"dev-1","pelmorId":"123456789"})");
  backend().route("POST", kPending, {{"json", {{"success", true}, {"data", {{"pending", {{{"sessionId", "s1"}, {"createdAt", "t1"}}}}}}}}});
  EXPECT_EQ(answer_text(testing::run(runtime_, poll_pending_consent())), R"(ok [{"sessionId":"s1","createdAt":"t1"}])");
  backend().route("POST", kConsent, {{"status", 204}});
  EXPECT_EQ(answer_text(testing::run(runtime_, respond_consent("s1", true))), "ok null");
  backend().route("POST", kPassword, {{"status", 409}, {"body", "too short"}});
  EXPECT_EQ(answer_text(testing::run(runtime_, set_unattended_password(std::string("pw")))),
            R"(failed "backend rejected request (409): too short")");
  unsetenv("PELMOR_API_BASE_URL");
}

// Every file under a folder (the test's private HOME and runtime folder) that holds the bytes.
std::vector<std::string> files_holding(const char* root, const std::string& bytes) {
  std::vector<std::string> found;
  if (root == nullptr) return found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(bytes) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// Every secret of every item in the keyring, whatever its service.
std::vector<std::string> all_keyring_secrets() {
  std::vector<std::string> out;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  EXPECT_NE(service, nullptr);
  if (service == nullptr) return out;
  GList* collections = secret_service_get_collections(service);
  for (GList* c = collections; c != nullptr; c = c->next) {
    auto* collection = static_cast<SecretCollection*>(c->data);
    secret_collection_load_items_sync(collection, nullptr, nullptr);
    GList* items = secret_collection_get_items(collection);
    for (GList* i = items; i != nullptr; i = i->next) {
      auto* item = static_cast<SecretItem*>(i->data);
      secret_item_load_secret_sync(item, nullptr, nullptr);
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize len = 0;
        const gchar* bytes = secret_value_get(value, &len);
        out.emplace_back(bytes, len);
        secret_value_unref(value);
      }
    }
    g_list_free_full(items, g_object_unref);
  }
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  return out;
}

// Runs `f` with the process's standard output and error going to a file; returns what was written.
template <class F>
std::string captured_output(F&& f) {
  testing::ScratchDir dir("pelmor-capture");
  const std::string path = dir / "out";
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  FILE* file = std::fopen(path.c_str(), "w");
  dup2(fileno(file), 1);
  dup2(fileno(file), 2);
  f();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::fclose(file);
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Enrolment, ThePasswordStaysOutOfTheLogTheStoreAndFiles) {
  // This executable runs with PELMOR_LOG=trace: everything that logs, logs.
  ASSERT_STREQ(std::getenv("PELMOR_LOG"), "trace");
  log::install();
  ASSERT_TRUE(log::enabled(log::Level::Trace, "pelmor_agent::commands"));
  enrolled_as("dev-1");
  const std::string password = "Unattended-Pw-7f3a9c";
  setenv("PELMOR_API_BASE_URL", backend().strict_url("").c_str(), 1);
  const std::string output = captured_output([&] {
    log::trace("pelmor_agent::test", "capture started");
    backend().route("POST", kPassword, {{"status", 200}});
    EXPECT_EQ(answer_text(testing::run(runtime_, set_unattended_password(password))), "ok null");
    backend().route("POST", kPassword, {{"status", 500}, {"body", "no"}});
    EXPECT_EQ(answer_text(testing::run(runtime_, set_unattended_password(password))),
              R"(failed "backend rejected request (500): no")");
    EXPECT_EQ(answer_text(testing::run(runtime_, ensure_enrolled())), R"(ok {"deviceId":"dev-1","pelmorId":"111222333"})");
  });
  unsetenv("PELMOR_API_BASE_URL");
  EXPECT_NE(output.find("capture started"), std::string::npos) << "the capture must see the log";
  EXPECT_EQ(output.find(password), std::string::npos) << output;
  // It reached the backend, and only there.
  EXPECT_NE(backend().last_request(kPassword)["body"].get<std::string>().find(password), std::string::npos);
  for (const auto& secret : all_keyring_secrets()) EXPECT_EQ(secret.find(password), std::string::npos);
  EXPECT_FALSE(all_keyring_secrets().empty());
  EXPECT_EQ(files_holding(std::getenv("HOME"), password), std::vector<std::string>{});
  EXPECT_EQ(files_holding(std::getenv("XDG_RUNTIME_DIR"), password), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelmor
