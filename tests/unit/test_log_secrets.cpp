// The secret mask under load: long-lived secrets stay masked however many session values come and
// go, a session's values leave with it, and the mask never grows without bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/log.hpp"
#include "support/log_capture.hpp"

namespace pelmor::log {
namespace {

constexpr const char* kKeyLine = "MC4CAQAwBQYDK2VwBCIEIKeyLineOfTheCertificateKey0123456789abcdef";
const std::string kKeyPem = std::string("-----BEGIN PRIVATE KEY-----\n") + kKeyLine + "\n-----END PRIVATE KEY-----\n";
constexpr const char* kJwt = "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJkZXYtMSJ9.device-jwt-signature";
constexpr const char* kPassword = "saved-password-4f8e";

std::string numbered(const char* prefix, std::size_t i) { return prefix + std::to_string(i) + "-value"; }

bool masked(const std::string& value) { return mask_secrets("<" + value + ">") == "<<redacted>>"; }

// A session start with many ICE servers, as the session manager registers it.
SecretScope session_with(std::size_t n, std::size_t session) {
  SecretScope scope;
  scope.add(numbered("connect-token-", session));
  for (std::size_t i = 0; i < n; ++i) {
    scope.add(numbered(("turn-user-" + std::to_string(session) + "-").c_str(), i));
    scope.add(numbered(("turn-pass-" + std::to_string(session) + "-").c_str(), i));
  }
  return scope;
}

TEST(LogSecrets, LongLivedSecretsOutlastEveryBoundOfSessionValues) {
  testing::install_test_logging("trace");
  testing::LogCapture logs;
  pin_secret(LongLived::CertificateKey, kKeyPem);
  pin_secret(LongLived::DeviceJwt, kJwt);
  pin_secret(LongLived::LoginPassword, kPassword);

  // More sessions than the old mask held values, each with 255 ICE servers; one still running.
  for (std::size_t s = 0; s < 130; ++s) SecretScope ended = session_with(255, s);
  SecretScope running = session_with(255, 999);
  // A single session with more values than the scoped bound.
  SecretScope huge;
  for (std::size_t i = 0; i < kMaxScopedSecrets + 100; ++i) huge.add(numbered("huge-", i));
  // And more loose values than their bound.
  for (std::size_t i = 0; i < 2 * kMaxSecrets; ++i) register_secret(numbered("library-credential-", i));

  trace("pelmor_agent::test", std::string("key ") + kKeyLine + " jwt " + kJwt,
        {text("password", kPassword), display("pem", kKeyPem)});
  const auto line = logs.lines_with("TRACE key ");
  ASSERT_EQ(line.size(), 1u) << logs.text();
  EXPECT_NE(line[0].find(R"(TRACE key <redacted> jwt <redacted> password="<redacted>" pem=<redacted>)"),
            std::string::npos)
      << line[0];
  for (const std::string& secret : {std::string(kKeyLine), std::string(kJwt), std::string(kPassword)}) {
    EXPECT_EQ(logs.text().find(secret), std::string::npos) << secret;
  }

  const std::size_t bound = kMaxScopedSecrets + kMaxSecrets + 5 * kPinnedPerKind * (1 + kMaxSecretLines);
  EXPECT_LE(secret_count(), bound);
  EXPECT_TRUE(masked(numbered("huge-", kMaxScopedSecrets + 99))) << "the newest of a session are kept";
  EXPECT_FALSE(masked(numbered("connect-token-", 0))) << "an ended session left the mask";
}

TEST(LogSecrets, ASessionsValuesLeaveTheMaskWhenItEnds) {
  std::optional<SecretScope> session(std::in_place);
  session->add("connect-token-of-one-session");
  session->add("turn-credential-of-one-session");
  register_secret("turn-credential-of-one-session");  // the peer registers it again: still the session's
  SecretScope other;
  other.add("shared-between-two-sessions");
  session->add("shared-between-two-sessions");
  EXPECT_TRUE(masked("connect-token-of-one-session"));

  // Moved to its holder (the session task's frame): the values go with the holder, not the move.
  SecretScope held = std::move(*session);
  session.reset();
  EXPECT_TRUE(masked("connect-token-of-one-session"));
  held.release();
  EXPECT_FALSE(masked("connect-token-of-one-session"));
  EXPECT_FALSE(masked("turn-credential-of-one-session"));
  EXPECT_TRUE(masked("shared-between-two-sessions")) << "the other session still holds it";
  {
    SecretScope replaced;
    replaced.add("value-of-a-replaced-scope");
    replaced = SecretScope();
    EXPECT_FALSE(masked("value-of-a-replaced-scope"));
  }
}

TEST(LogSecrets, AValueRegisteredAgainMovesToTheNewestEnd) {
  register_secret("loose-first-value");
  register_secret("loose-second-value");
  for (std::size_t i = 0; i < kMaxSecrets - 2; ++i) register_secret(numbered("loose-filler-", i));
  register_secret("loose-first-value");  // again: now the newest
  register_secret("loose-one-more-value");
  EXPECT_TRUE(masked("loose-first-value"));
  EXPECT_FALSE(masked("loose-second-value")) << "the oldest went instead";

  // Long-lived values of one kind: the newest few, and a repeated one moves up the same way.
  for (std::size_t i = 0; i < kPinnedPerKind; ++i) pin_secret(LongLived::IdentityKey, numbered("identity-", i));
  pin_secret(LongLived::IdentityKey, numbered("identity-", 0));
  pin_secret(LongLived::IdentityKey, "identity-newest");
  EXPECT_TRUE(masked(numbered("identity-", 0)));
  EXPECT_FALSE(masked(numbered("identity-", 1)));
  EXPECT_TRUE(masked("identity-newest"));
  // Another kind's values never push these out.
  for (std::size_t i = 0; i < 3 * kPinnedPerKind; ++i) pin_secret(LongLived::DeviceJwt, numbered("jwt-", i));
  EXPECT_TRUE(masked("identity-newest"));
}

}  // namespace
}  // namespace pelmor::log
