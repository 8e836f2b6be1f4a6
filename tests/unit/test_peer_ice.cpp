#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "session/peer/ice.hpp"

namespace pelmor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PeerCandidates, RemoteCandidateRules) {
  const std::string chromium =
      "842163049 1 udp 1677729535 10.250.0.1 54321 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag jXIM network-cost 999";
  struct Case {
    std::string text;
    std::optional<std::string> value;  // none: rejected
    std::string error = "";
  } cases[] = {
      {"candidate:" + chromium, chromium},
      {chromium, chromium},
      {"", ""},
      {"candidate:", ""},
      {"candidate:1 1 TCP 1015021823 10.250.0.1 9 typ host tcptype active", "1 1 TCP 1015021823 10.250.0.1 9 typ host tcptype active"},
      {"candidate:a+/B 256 udp 4294967295 fe80::1 65535 typ host", "a+/B 256 udp 4294967295 fe80::1 65535 typ host"},
      // The prefix in another letter case stays and is read as part of the foundation.
      {"Candidate:" + chromium, std::nullopt, "the foundation must be"},
      {"candidate:1 1 udp 1 10.0.0.1 5000", std::nullopt, "a candidate needs"},
      {"candidate:1 1 udp 1 10.0.0.1 70000 typ host", std::nullopt, "the port is not a port number"},
      {"candidate:1 0 udp 1 10.0.0.1 5000 typ host", std::nullopt, "the component id"},
      {"candidate:1 1 udp 4294967296 10.0.0.1 5000 typ host", std::nullopt, "the priority"},
      {"candidate:1 1 udp 1 10.0.0.1 5000 type host", std::nullopt, "\"typ\" must follow the port"},
      {"candidate:1 1 udp 1 10.0.0.1 5000 typ host generation", std::nullopt, "an extension name lacks its value"},
      {"candidate:1 1 udp 1 10.0.0.1 5000 typ srflx raddr 10.0.0.2 rport x", std::nullopt, "the related port"},
      {"candidate:1  1 udp 1 10.0.0.1 5000 typ host", std::nullopt, "a field is empty"},
      {" candidate:1 1 udp 1 10.0.0.1 5000 typ host", std::nullopt, "a field is empty"},
      {"candidate:" + std::string(33, 'f') + " 1 udp 1 10.0.0.1 5000 typ host", std::nullopt, "the foundation"},
      // Control bytes and NUL in any field: the text would be cut short or break a log line.
      {std::string("candidate:1 1 udp 1 10.0.0.1\0x 5000 typ host", 44), std::nullopt, "control characters"},
      {"candidate:1 1 udp 1 10.0.0.1\r\n 5000 typ host", std::nullopt, "control characters"},
      {"candidate:1 1 udp 1 10.0.0.1 5000 typ srflx raddr 10.0.0.2\x1b rport 1", std::nullopt, "control characters"},
      {"candidate:1 1 tcp 1 10.0.0.1 9 typ host tcptype act\nive", std::nullopt, "control characters"},
  };
  for (const auto& c : cases) {
    auto r = peer::parse_remote_candidate(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(PeerCandidates, LocalCandidateForm) {
  struct Case {
    const char* stack;
    std::optional<std::string> want;
  } cases[] = {
      {"candidate:1 1 UDP 2015363327 10.250.0.1 56863 typ host", "candidate:1 1 udp 2015363327 10.250.0.1 56863 typ host"},
      {"candidate:2 1 TCP 1015021823 10.250.0.1 9 typ host tcptype active",
       "candidate:2 1 tcp 1015021823 10.250.0.1 9 typ host tcptype active"},
      {"a=candidate:3 1 UDP 1677721855 203.0.113.5 40000 typ srflx raddr 10.250.0.1 rport 56863",
       "candidate:3 1 udp 1677721855 203.0.113.5 40000 typ srflx raddr 10.250.0.1 rport 56863"},
      {"candidate:4 1 UDP 2015363583 fe80::c8a8:b4ff:fe7f:65aa 45300 typ host generation 0 network-cost 10",
       "candidate:4 1 udp 2015363583 fe80::c8a8:b4ff:fe7f:65aa 45300 typ host"},
      {"candidate:5 1 UDP 1 10.0.0.1 5000 typ host tcptype active", "candidate:5 1 udp 1 10.0.0.1 5000 typ host"},
      {"", std::nullopt},
      {"1 1 UDP 1 10.0.0.1 5000 typ host", std::nullopt},
      {"candidate:1 1 UDP 1 10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peer::format_local_candidate(c.stack), c.want) << c.stack;
}

TEST(PeerIceServers, UrlAndCredentialRules) {
  using Entries = std::vector<IceServerEntry>;
  struct Case {
    const char* name;
    Entries servers;
    std::optional<std::string> stun;
    std::vector<std::string> turn;
    std::string error = "";
  } cases[] = {
      {"none", {}, std::nullopt, {}},
      {"stun with the default port", {{{"stun:stun.example.org"}, {}, {}}}, "stun://stun.example.org:3478", {}},
      {"only the first stun is used", {{{"stun:[2001:db8::1]:19302", "stun:b.example.org"}, {}, {}}},
       "stun://[2001:db8::1]:19302", {}},
      {"stuns is accepted and not used", {{{"stuns:stun.example.org"}, {}, {}}}, std::nullopt, {}},
      {"credential without user on stun", {{{"stun:10.0.0.1:3478"}, std::nullopt, "secret"}}, "stun://10.0.0.1:3478", {}},
      {"turn with escaped credentials",
       {{{"turn:turn.example.org?transport=udp", "turns:turn.example.org:443?transport=tcp"}, "u@x", "p:w/?%"}},
       std::nullopt,
       {"turn://u%40x:p%3Aw%2F%3F%25@turn.example.org:3478?transport=udp",
        "turns://u%40x:p%3Aw%2F%3F%25@turn.example.org:443?transport=tcp"}},
      {"turn without transport", {{{"turn:192.0.2.7"}, "u", "p"}}, std::nullopt, {"turn://u:p@192.0.2.7:3478"}},
      {"turn with a user and no credential", {{{"turn:turn.example.org"}, "u", std::nullopt}}, std::nullopt, {},
       "turn server credentials required"},
      {"turn with an empty credential", {{{"turn:turn.example.org"}, "u", ""}}, std::nullopt, {},
       "turn server credentials required"},
      {"turns with a credential and no user", {{{"turns:turn.example.org"}, std::nullopt, "p"}}, std::nullopt, {},
       "turn server credentials required"},
      {"NUL in the credential", {{{"turn:t.example.org"}, "u", std::string("p\0rest", 6)}}, std::nullopt, {},
       "turn server credentials must not contain NUL"},
      {"NUL in the user", {{{"turn:t.example.org"}, std::string("\0u", 2), "p"}}, std::nullopt, {},
       "turn server credentials must not contain NUL"},
      {"unknown scheme", {{{"http://stun.example.org"}, {}, {}}}, std::nullopt, {}, "unknown scheme type"},
      {"no scheme", {{{"stun.example.org"}, {}, {}}}, std::nullopt, {}, "unknown scheme type"},
      {"query on stun", {{{"stun:stun.example.org?transport=udp"}, {}, {}}}, std::nullopt, {},
       "queries not supported in stun address"},
      {"turn transport", {{{"turn:t.example.org?transport=sctp"}, "u", "p"}}, std::nullopt, {}, "unknown transport type"},
      {"turn query", {{{"turn:t.example.org?foo=bar"}, "u", "p"}}, std::nullopt, {}, "invalid query"},
      {"empty host", {{{"stun:"}, {}, {}}}, std::nullopt, {}, "invalid hostname"},
      {"bad host", {{{"stun:a b"}, {}, {}}}, std::nullopt, {}, "invalid hostname"},
      {"bad port", {{{"stun:stun.example.org:99999"}, {}, {}}}, std::nullopt, {}, "invalid port"},
      {"port zero", {{{"stun:stun.example.org:0"}, {}, {}}}, std::nullopt, {}, "invalid port"},
      {"the second entry is checked too",
       {{{"stun:stun.example.org"}, {}, {}}, {{"turn:t.example.org"}, std::nullopt, std::nullopt}}, std::nullopt, {},
       "turn server credentials required"},
  };
  for (const auto& c : cases) {
    auto r = peer::map_ice_servers(c.servers);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->stun_server, c.stun) << c.name;
    EXPECT_EQ(r->turn_servers, c.turn) << c.name;
  }
}

}  // namespace
}  // namespace pelmor
