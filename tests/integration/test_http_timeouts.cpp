// The time-out bounds the whole exchange: connection, TLS handshake, reply head and body. The cases
// run side by side, so the executable takes as long as the longest time-out (30 s).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include "api_client.hpp"
#include "support/memory_store.hpp"
#include "support/test_backend.hpp"
#include "support/test_pki.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TestBackend;

// A TCP listener that never accepts: the connection is made, the TLS handshake never answered.
class SilentListener {
 public:
  // Leaving sin_port at zero lets the kernel pick a free port, which getsockname then reads back
  // for url(). The kernel completes connections from the listen backlog by itself, so a client
  // connects and then waits for a handshake reply that nobody sends.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Outcome {
  std::string text;  // the failure's display text, or "ok"
  Clock::duration took{};
};

// The clock covers sending and reading the body together, so a stall in either phase counts
// towards the same duration. The body is read only once a reply head has arrived, and its content
// is dropped.
Outcome exchange(HttpClient client, std::string url) {
  const auto start = Clock::now();
  auto sent = send_request_blocking(client_post(client, url));
  std::string text = "ok";
  if (!sent) {
    text = sent.error().display();
  } else if (auto body = read_body_bytes(std::move(*sent)); !body) {
    text = body.error().display();
  }
  return {text, Clock::now() - start};
}

TEST(HttpTimeouts, StalledServersFailWithinTheClientsTimeout) {
  TestBackend backend;
  SilentListener silent;
  backend.route("POST", "/stall-head", {{"stall", "headers"}});
  // The head and a fragment of JSON do arrive, so sending succeeds and the failure has to come
  // from read_body_bytes, with its own wording.
  backend.route("POST", "/stall-body", {{"status", 200}, {"body", "{\"success\":"}, {"stall", "body"}});
  backend.route("POST", "/slow", {{"status", 200}, {"body", "late but in time"}, {"delayMs", 3000}});

  auto key = testing::make_key(testing::KeyType::Ed25519);
  testing::MemoryStore store;
  // The certificate request and the stored private key come from the same key, and both entries
  // are in the store before build_mtls_client reads it.
  store.put(SecretSlot::AgentCert, backend.sign_csr(testing::csr_pem(key.get(), "agent.test"), "dev-timeouts"));
  store.put(SecretSlot::AgentCertKey, testing::ed25519_v2_pem(key.get()));
  auto plain = build_plain_client();
  auto mtls = build_mtls_client(store);
  ASSERT_TRUE(plain.ok() && mtls.ok());

  const std::string sending = "http error: error sending request for url (";
  const std::string body = "http error: request or response body error for url (";
  struct Case {
    const char* name;
    HttpClient client;
    std::string url;
    std::string text;
    // Zero means that no time limits are checked, as for the request that succeeds.
    Clock::duration timeout;
  } cases[] = {
      {"plain, no reply", *plain, backend.url("/stall-head"), sending + backend.url("/stall-head") + ")", 30s},
      {"plain, body never ends", *plain, backend.url("/stall-body"), body + backend.url("/stall-body") + ")", 30s},
      {"mtls, no reply", *mtls, backend.url("/stall-head"), sending + backend.url("/stall-head") + ")", 15s},
      {"mtls, body never ends", *mtls, backend.url("/stall-body"), body + backend.url("/stall-body") + ")", 15s},
      {"mtls, no TLS handshake", *mtls, silent.url("/x"), sending + silent.url("/x") + ")", 15s},
      {"mtls, slow but in time", *mtls, backend.url("/slow"), "ok", 0s},
  };
  // Futures from std::async wait for their task when destroyed. Being declared after the servers,
  // they are destroyed first, so no exchange outlives its server.
  std::vector<std::future<Outcome>> running;
  // All exchanges start before the first get(); one after another they would need about 108 s (30
  // + 30 + 15 + 15 + 15 + 3).
  for (const auto& c : cases) running.push_back(std::async(std::launch::async, exchange, c.client, c.url));
  for (std::size_t i = 0; i < running.size(); ++i) {
    // Waiting here for an earlier case does not distort a later one, since each task measures its
    // own duration.
    const Outcome got = running[i].get();
    const auto& c = cases[i];
    EXPECT_EQ(got.text, c.text) << c.name;
    if (c.timeout != 0s) {
      // A 15 s case must take at least 14.75 s and less than 25 s, so an mTLS client that wrongly
      // used the 30 s limit would fail.
      EXPECT_GE(got.took, c.timeout - 250ms) << c.name;
      EXPECT_LT(got.took, c.timeout + 10s) << c.name;
    }
  }
}

}  // namespace
}  // namespace pelmor
