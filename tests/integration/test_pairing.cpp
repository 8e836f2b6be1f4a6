// Account pairing and support codes against the test backend and a real gnome-keyring: what each
// request carries (cookie, token, password), what is stored and removed, the remembered login, and the
// failures that must leave the store alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api_client.hpp"
#include "commands.hpp"
#include "pairing.hpp"
#include "runtime/runtime.hpp"
#include "secure_store.hpp"
#include "support/run_task.hpp"
#include "support/backend_suite.hpp"
#include "support/test_backend.hpp"
#include "support/test_pki.hpp"

namespace pelmor {
namespace {

using Json = nlohmann::json;
using testing::TestBackend;

constexpr const char* kLogin = "/api/auth/login";
constexpr const char* kPair = "/api/agent/pair";
constexpr const char* kCode = "/api/quick-support/code";
constexpr const char* kEmail = "user@example.test";
constexpr const char* kPassword = "pa55-w0rd-unique";

constexpr SecretSlot kAllSlots[] = {SecretSlot::IdentityPrivate, SecretSlot::IdentityPublic, SecretSlot::AgentCert,
                                    SecretSlot::AgentCertKey,    SecretSlot::DeviceId,       SecretSlot::SavedEmail,
                                    SecretSlot::SavedPassword,   SecretSlot::PelmorId};

Json envelope(Json data) { return {{"success", true}, {"data", std::move(data)}}; }

// A reply refusing with the backend's error envelope.
Json refusal(int status, const std::string& message) {
  return {{"status", status}, {"json", {{"success", false}, {"error", {{"code", "REFUSED"}, {"message", message}}}}}};
}

class PairingTest : public testing::BackendSuite {
 protected:
  void SetUp() override {
    BackendSuite::SetUp();
    setenv("PELMOR_API_BASE_URL", (backend().url("") + "/").c_str(), 1);
    for (const SecretSlot slot : kAllSlots) ASSERT_TRUE(store_.delete_secret(slot).ok());
  }


  // A backend that logs in (setting a cookie), pairs (signing the request's CSR for the device) and
  // hands out a code.
  void script_backend(const std::string& token = "tok-1") {
    backend().route("POST", kLogin,
                    {{"json", envelope({{"accessToken", token}})}, {"setCookie", "sid=login-1; Path=/; HttpOnly"}});
    backend().route("POST", kPair,
                    {{"signCsr", {{"deviceId", "dev-pair-1"}}},
                     {"json", envelope({{"deviceId", "dev-pair-1"},
                                        {"agentCertificatePem", "$certPem"},
                                        {"agentCertificateKeyPem", "not the key that is stored"},
                                        {"agentCertificateFingerprint", "$fingerprint256"},
                                        {"expiresAt", "2027-12-26T00:00:00Z"}})}});
    backend().route("POST", kCode, {{"json", envelope({{"code", "482913"}, {"expiresAt", "2026-12-26T18:10:00Z"}})}});
  }

  // An earlier enrolment and an earlier remembered login, to see what a call changes.
  void store_earlier_state() {
    const std::map<SecretSlot, std::string> earlier = {
        {SecretSlot::IdentityPublic, "old-public"}, {SecretSlot::AgentCert, "old-cert"},
        {SecretSlot::AgentCertKey, "old-key"},      {SecretSlot::DeviceId, "dev-old"},
        {SecretSlot::PelmorId, "111222333"},        {SecretSlot::SavedEmail, "old@example.test"},
        {SecretSlot::SavedPassword, "old-password"}};
    for (const auto& [slot, value] : earlier) ASSERT_TRUE(store_.set_string(slot, value).ok());
    ASSERT_TRUE(store_.set_secret(SecretSlot::IdentityPrivate, SecretBytes(std::string(32, '\x01'))).ok());
  }

  std::map<SecretSlot, std::optional<std::string>> snapshot() {
    std::map<SecretSlot, std::optional<std::string>> out;
    for (const SecretSlot slot : kAllSlots) {
      auto v = store_.get_secret(slot);
      EXPECT_TRUE(v.ok());
      out[slot] = v.ok() && v->has_value() ? std::optional<std::string>(std::string((*v)->view())) : std::nullopt;
    }
    return out;
  }

  std::optional<std::string> stored(SecretSlot slot) { return snapshot()[slot]; }

  Result<SupportCodeResult> get_code(const std::string& email, const std::string& password, bool remember) {
    return testing::run(runtime_, run_get_support_code(store_, load_agent_config(), email, password, remember));
  }

  static std::string failure(const shell::Answer& a) {
    EXPECT_FALSE(a.ok) << a.json;
    return a.ok ? std::string() : Json::parse(a.json).get<std::string>();
  }

  std::vector<std::string> logged_paths() {
    std::vector<std::string> paths;
    for (const auto& e : backend().log()) paths.push_back(e["path"]);
    return paths;
  }

  SystemSecretStore store_;
  rt::Runtime runtime_{2};
};

TEST_F(PairingTest, PairsStoresTheIdentityAndAnswersTheCode) {
  store_earlier_state();
  script_backend();

  const shell::Answer a = to_answer(testing::run(runtime_, get_support_code(kEmail, kPassword, false)));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"code":"482913","expiresAt":"2026-12-26T18:10:00Z","deviceId":"dev-pair-1"})");
  ASSERT_EQ(logged_paths(), (std::vector<std::string>{kLogin, kPair, kCode}));

  const Json login = backend().last_request(kLogin);
  EXPECT_EQ(login["body"], Json({{"email", kEmail}, {"password", kPassword}}).dump());
  EXPECT_EQ(TestBackend::header_of(login, "Content-Type"), "application/json");
  EXPECT_EQ(TestBackend::header_of(login, "Authorization"), "");

  // The pairing goes on the login's client: its cookie, and the token instead of the password.
  const Json pair = backend().last_request(kPair);
  EXPECT_EQ(TestBackend::header_of(pair, "Authorization"), "Bearer tok-1");
  EXPECT_NE(TestBackend::header_of(pair, "Cookie").find("sid=login-1"), std::string::npos);
  EXPECT_EQ(TestBackend::header_of(pair, "Content-Type"), "application/json");
  const std::string pair_text = pair["body"];
  EXPECT_TRUE(pair_text.starts_with(R"({"deviceName":)")) << pair_text;
  EXPECT_TRUE(pair_text.ends_with(R"(,"persistentAccessEnabled":false})")) << pair_text;
  const Json body = Json::parse(pair_text);
  std::vector<std::string> keys;
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(pair_text);
  for (const auto& [key, value] : in_order.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceName", "hostname", "osName", "osVersion", "agentVersion",
                                            "deviceFingerprintHash", "devicePublicKey", "csrPem",
                                            "persistentAccessEnabled"}));
  EXPECT_EQ(body["agentVersion"], "0.2.8");
  EXPECT_EQ(body["deviceFingerprintHash"].get<std::string>().size(), 43u);
  EXPECT_TRUE(body["csrPem"].get<std::string>().starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  EXPECT_EQ(pair["csr"]["verified"], true) << pair["csr"];

  // The code request: a client of its own (no cookie), the same token, exactly the device id.
  const Json code = backend().last_request(kCode);
  EXPECT_EQ(TestBackend::header_of(code, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(TestBackend::header_of(code, "Cookie"), "");
  EXPECT_EQ(code["body"], R"({"deviceId":"dev-pair-1"})");

  for (const auto& e : backend().log()) {
    if (e["path"] == kLogin) continue;
    EXPECT_EQ(e.dump().find(kPassword), std::string::npos) << "the password went to " << e["path"];
  }

  // Five entries replaced, the stale identifier gone, the remembered login untouched.
  auto now = snapshot();
  ASSERT_TRUE(now[SecretSlot::IdentityPrivate].has_value());
  EXPECT_EQ(now[SecretSlot::IdentityPrivate]->size(), 32u);
  EXPECT_NE(*now[SecretSlot::IdentityPrivate], std::string(32, '\x01'));
  EXPECT_EQ(now[SecretSlot::IdentityPublic], body["devicePublicKey"].get<std::string>());
  ASSERT_TRUE(now[SecretSlot::AgentCert].has_value());
  EXPECT_TRUE(now[SecretSlot::AgentCert]->starts_with("-----BEGIN CERTIFICATE-----"));
  ASSERT_TRUE(now[SecretSlot::AgentCertKey].has_value());
  EXPECT_TRUE(now[SecretSlot::AgentCertKey]->starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(now[SecretSlot::DeviceId], "dev-pair-1");
  EXPECT_EQ(now[SecretSlot::PelmorId], std::nullopt);
  EXPECT_EQ(now[SecretSlot::SavedEmail], "old@example.test");
  EXPECT_EQ(now[SecretSlot::SavedPassword], "old-password");

  // The stored certificate and key work together: the backend's strict port maps them to the device.
  auto mtls = build_mtls_client(store_);
  ASSERT_TRUE(mtls.ok()) << mtls.error().display();
  backend().route("GET", "/whoami", {{"status", 204}});
  auto who = send_request_blocking(client_request(*mtls, "GET", backend().strict_url("/whoami")));
  ASSERT_TRUE(who.ok()) << who.error().display();
  EXPECT_EQ(backend().last_request("/whoami")["clientCert"]["deviceId"], "dev-pair-1");
}

TEST_F(PairingTest, RemembersTheLoginOnlyAfterSuccess) {
  struct Case {
    const char* what;
    bool remember;
    int login_status;  // 200 or a refusal
    std::string email, password;
    std::optional<std::string> saved_email, saved_password;
  } cases[] = {
      {"remember false keeps an older login", false, 200, kEmail, kPassword, "old@example.test", "old-password"},
      {"remember true stores this one", true, 200, kEmail, kPassword, kEmail, kPassword},
      {"a refused login writes nothing", true, 401, "x@example.test", "wrong", "old@example.test", "old-password"},
  };
  for (const auto& c : cases) {
    SetUp();
    store_earlier_state();
    script_backend();
    if (c.login_status != 200) {
      backend().route("POST", kLogin, refusal(c.login_status, "invalid credentials"));
    }
    const auto before = snapshot();
    auto r = get_code(c.email, c.password, c.remember);
    if (c.login_status == 200) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().display(), "backend rejected request (401): invalid credentials") << c.what;
      EXPECT_EQ(snapshot(), before) << c.what;
      EXPECT_EQ(logged_paths(), std::vector<std::string>{kLogin}) << c.what;
    }
    EXPECT_EQ(stored(SecretSlot::SavedEmail), c.saved_email) << c.what;
    EXPECT_EQ(stored(SecretSlot::SavedPassword), c.saved_password) << c.what;
  }
}

TEST_F(PairingTest, FailuresAfterTheLogin) {
  // A key that is not the one the agent makes: its certificate cannot be the new identity's.
  auto stranger = testing::make_key(testing::KeyType::Ed25519);
  const std::string foreign_cert = backend().sign_csr(testing::csr_pem(stranger.get(), "stranger"), "dev-x");
  const Json good_pair = {{"deviceId", "dev-pair-1"},
                          {"agentCertificatePem", "$certPem"},
                          {"agentCertificateFingerprint", "$fingerprint256"},
                          {"expiresAt", "2027-12-26T00:00:00Z"}};
  Json no_expiry = good_pair;
  no_expiry.erase("expiresAt");
  Json foreign = good_pair;
  foreign["agentCertificatePem"] = foreign_cert;
  // The right certificate, in a text that the mutual-TLS client would not load.
  Json with_public_key = good_pair;
  with_public_key["agentCertificatePem"] = "$certPem-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";

  struct Case {
    const char* what;
    Json pair_reply;
    std::string error_prefix;
    std::vector<std::string> paths;
  } cases[] = {
      {"pairing reply without expiresAt", {{"signCsr", Json::object()}, {"json", envelope(no_expiry)}},
       "json error: missing field `expiresAt`", {kLogin, kPair}},
      {"a certificate for another key", {{"json", envelope(foreign)}},
       "invalid certificate: the certificate does not belong to the new key", {kLogin, kPair}},
      {"a certificate followed by a public key", {{"signCsr", Json::object()}, {"json", envelope(with_public_key)}},
       "invalid certificate: from_pem: a public key block is not a client identity", {kLogin, kPair}},
      {"pairing refused", refusal(403, "no seats"),
       "backend rejected request (403): no seats", {kLogin, kPair}},
  };
  for (const auto& c : cases) {
    SetUp();
    store_earlier_state();
    script_backend();
    backend().route("POST", kPair, c.pair_reply);
    const auto before = snapshot();
    auto r = get_code(kEmail, kPassword, true);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().display().starts_with(c.error_prefix)) << c.what << ": " << r.error().display();
    EXPECT_EQ(snapshot(), before) << c.what << ": nothing stored, not even the remembered login";
    EXPECT_EQ(logged_paths(), c.paths) << c.what;
  }
}

TEST_F(PairingTest, TokenWithLineBreakSendsNoPairRequest) {
  store_earlier_state();
  script_backend("tok\r\nX-Injected: 1");
  const auto before = snapshot();
  auto r = get_code(kEmail, kPassword, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "http error: builder error for url (" + backend().url(kPair) + ")");
  EXPECT_EQ(logged_paths(), std::vector<std::string>{kLogin});
  EXPECT_EQ(snapshot(), before);
}

TEST_F(PairingTest, CodeFailureKeepsThePairing) {
  store_earlier_state();
  script_backend();
  backend().route("POST", kCode, refusal(429, "slow down"));
  auto r = get_code(kEmail, kPassword, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "backend rejected request (429): slow down");
  EXPECT_EQ(stored(SecretSlot::DeviceId), "dev-pair-1");
  EXPECT_EQ(stored(SecretSlot::PelmorId), std::nullopt);
  EXPECT_EQ(stored(SecretSlot::SavedEmail), "old@example.test") << "a failed call never remembers";
}

TEST_F(PairingTest, AutoSupportCodeUsesTheRememberedLogin) {
  script_backend();
  // Half a remembered login: no request at all.
  ASSERT_TRUE(store_.set_string(SecretSlot::SavedEmail, kEmail).ok());
  EXPECT_EQ(failure(to_answer(testing::run(runtime_, auto_support_code()))), "no-saved-session");
  EXPECT_TRUE(backend().log().empty());

  ASSERT_TRUE(store_.set_string(SecretSlot::SavedPassword, kPassword).ok());
  const shell::Answer a = to_answer(testing::run(runtime_, auto_support_code()));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"code":"482913","expiresAt":"2026-12-26T18:10:00Z","deviceId":"dev-pair-1"})");
  EXPECT_EQ(backend().last_request(kLogin)["body"], Json({{"email", kEmail}, {"password", kPassword}}).dump());
  EXPECT_EQ(stored(SecretSlot::SavedEmail), kEmail);
  EXPECT_EQ(stored(SecretSlot::SavedPassword), kPassword);
  EXPECT_EQ(stored(SecretSlot::DeviceId), "dev-pair-1");

  // A refused remembered login is the backend's text, not "no-saved-session".
  backend().route("POST", kLogin, refusal(401, "expired"));
  EXPECT_EQ(failure(to_answer(testing::run(runtime_, auto_support_code()))), "backend rejected request (401): expired");
}

}  // namespace
}  // namespace pelmor
