// The backend clients against the real test backend: TLS with the test CA, client certificates,
// cookies, redirects, request headers and bodies, failures as the page reads them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api_client.hpp"
#include "runtime/runtime.hpp"
#include "support/backend_suite.hpp"
#include "support/memory_store.hpp"
#include "support/run_task.hpp"
#include "support/test_backend.hpp"
#include "support/test_pki.hpp"

namespace pelmor {
namespace {

using nlohmann::json;
using testing::KeyType;
using testing::TestBackend;

// A payload record as the backend-link code declares its replies.
struct SupportCode {
  // The name in single quotes in the JSON is the one given to the field function, so `expires_at`
  // travels as "expiresAt".
  std::string code;
  std::string expires_at;
};
// The name passed to record() shows up in decode errors: a null in place of this record is
// reported as "expected struct SupportCode". Renaming it changes the texts that ReplyEnvelope
// compares. The namespace is written out because plain `json` means nlohmann::json here, the
// library used to script the backend and read its log.
auto json_shape(pelmor::json::Tag<SupportCode>) {
  return pelmor::json::record<SupportCode>("SupportCode", pelmor::json::field("code", &SupportCode::code),
                                           pelmor::json::field("expiresAt", &SupportCode::expires_at));
}

// A request body as the backend-link code declares one.
struct ConsentBody {
  // The three fields have no optional part: `accept` is written even when it is false, as the
  // expected body in JsonBodiesAndHeaders shows.
  std::string session_id;
  bool accept = false;
  std::string device_id;
};
// Field order here is the order on the wire. A record is written as declared, sessionId before
// accept before deviceId, whereas sorted_object puts its keys in byte order; JsonBodiesAndHeaders
// compares both bodies byte for byte.
auto json_shape(pelmor::json::Tag<ConsentBody>) {
  using T = ConsentBody;
  return pelmor::json::record<T>("ConsentBody", pelmor::json::field("sessionId", &T::session_id),
                                 pelmor::json::field("accept", &T::accept), pelmor::json::field("deviceId", &T::device_id));
}

// Shared helpers for the tests below. Routes and log entries live in the backend that BackendSuite
// provides, so a test first scripts a route, then sends, then reads what arrived from the log.
// Several tests count log entries from their start and so depend on beginning with an empty log.
class HttpClientTest : public testing::BackendSuite {
 protected:
  // Each call builds a new client with its own cookie jar and connections. Tests that need state
  // to carry over must keep one client and reuse it; tests that need a clean start call this
  // again.
  static HttpClient plain() {
    auto c = build_plain_client();
    EXPECT_TRUE(c.ok());
    return *c;
  }

  // A store holding a certificate that the backend issued for a fresh key of that type, the key
  // written as `key_pem` produces it.
  static testing::MemoryStore enrolled_store(KeyType type, std::string (*key_pem)(EVP_PKEY*),
                                             std::string_view device_id, bool untrusted = false) {
    // The certificate and the key put into the store must come from this one key: the signing
    // request is made from it, and the same key is then written in the form under test. With
    // `untrusted` the backend issues a certificate that its own strict listener does not accept.
    auto key = testing::make_key(type);
    testing::MemoryStore store;
    store.put(SecretSlot::AgentCert, backend().sign_csr(testing::csr_pem(key.get(), "agent.test"), device_id, untrusted));
    store.put(SecretSlot::AgentCertKey, key_pem(key.get()));
    return store;
  }

  // The certificate and key are taken from the store's AgentCert and AgentCertKey slots, so the
  // store has to be filled by enrolled_store first. The error text is streamed only when the
  // expectation fails, so error() is not called on a good result.
  static HttpClient mtls(SecretStore& store) {
    auto c = build_mtls_client(store);
    EXPECT_TRUE(c.ok()) << c.error().display();
    return *c;
  }

  // Blocks the calling thread until the exchange has ended. A reply with an error status is still
  // an ok Result; only a failure to build, send or follow a redirect gives an error.
  static Result<Response> get(const HttpClient& client, const std::string& url) {
    return send_request_blocking(client_request(client, "GET", url));
  }

  // Expects a failure and returns its display text. An unexpected success is recorded as a test
  // failure and yields an empty string, so the caller's comparison runs on without touching an
  // error that is not there.
  static std::string error_text(const Result<Response>& r) {
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error().display();
  }
};

TEST_F(HttpClientTest, EachClientSendsItsUserAgentAndAcceptsAnything) {
  backend().route("GET", "/ua", {{"status", 204}});
  auto store = enrolled_store(KeyType::Ed25519, testing::ed25519_v2_pem, "dev-ua");
  // The two clients differ only in the " (mtls)" suffix of the user agent. The same route answers
  // both, and the log is read after each request, so last_request belongs to the client of that
  // round.
  struct Case {
    HttpClient client;
    const char* user_agent;
  } cases[] = {{plain(), "pelmor-agent/0.2.8"}, {mtls(store), "pelmor-agent/0.2.8 (mtls)"}};
  for (auto& c : cases) {
    auto r = get(c.client, backend().url("/ua"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->status(), 204);
    const auto entry = backend().last_request("/ua");
    EXPECT_EQ(TestBackend::header_of(entry, "User-Agent"), c.user_agent);
    EXPECT_EQ(TestBackend::header_of(entry, "Accept"), "*/*");
  }
}

TEST_F(HttpClientTest, JsonBodiesAndHeaders) {
  backend().route("POST", "/echo", {{"status", 200}});
  const HttpClient client = plain();

  using pelmor::json::Value;
  // Built as a JSON value: the keys come out in byte order whatever order they were given in.
  const Value sorted = pelmor::json::sorted_object(
      {{"zeta", Value::integer(1)},
       {"alpha", pelmor::json::sorted_object({{"y", Value::boolean(true)}, {"b", Value()}})}});
  // `accept` is false on purpose of coverage: the expected body contains "accept":false, so a
  // writer that drops false values would be noticed.
  const ConsentBody record{"s-1", false, "d-1"};

  // Each case holds a request that is ready to send, with the exact body and content type the
  // backend must log. The builder is moved out when it is sent, hence the loop over non-const
  // references and one use per case.
  struct Case {
    RequestBuilder request;
    std::string body;
    std::string content_type;
  } cases[] = {
      {request_json_body(client_post(client, backend().url("/echo")), sorted), R"({"alpha":{"b":null,"y":true},"zeta":1})",
       "application/json"},
      {request_record_body(client_post(client, backend().url("/echo")), record), R"({"sessionId":"s-1","accept":false,"deviceId":"d-1"})",
       "application/json"},
      // A Content-Type of the caller's own is kept.
      {request_json_body(client_post(client, backend().url("/echo")).header("Content-Type", "application/x-pelmor"), sorted),
       R"({"alpha":{"b":null,"y":true},"zeta":1})", "application/x-pelmor"},
      // No body: nothing is made up, not even a form content type.
      {client_post(client, backend().url("/echo")), "", ""},
  };
  for (auto& c : cases) {
    auto r = send_request_blocking(std::move(c.request));
    ASSERT_TRUE(r.ok()) << r.error().display();
    const auto entry = backend().last_request("/echo");
    EXPECT_EQ(entry["method"], "POST");
    EXPECT_EQ(entry["body"], c.body);
    EXPECT_EQ(TestBackend::header_of(entry, "Content-Type"), c.content_type);
    // For the case without a body this compares with "0": an empty POST still has to announce its
    // length.
    EXPECT_EQ(TestBackend::header_of(entry, "Content-Length"), std::to_string(c.body.size()));
    // No request may ask for a 100-continue handshake, with or without a body.
    EXPECT_EQ(TestBackend::header_of(entry, "Expect"), "");
  }
}

TEST_F(HttpClientTest, BearerTokens) {
  backend().route("POST", "/pair", {{"status", 200}});
  const HttpClient client = plain();

  // A tab inside the token is legal in a header value and must arrive unchanged, which marks the
  // border to the control characters refused below.
  auto r = send_request_blocking(with_bearer_token(client_post(client, backend().url("/pair")), "tok\ten.1"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(TestBackend::header_of(backend().last_request("/pair"), "Authorization"), "Bearer tok\ten.1");

  // Line feed, carriage return, DEL and NUL each make the token unusable as a header value. The
  // last string is given its length of 3, since a plain literal would end at the NUL and leave
  // just "a".
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    auto failed = send_request_blocking(with_bearer_token(client_post(client, backend().url("/pair")), bad));
    EXPECT_EQ(error_text(failed), "http error: builder error for url (" + backend().url("/pair") + ")");
  }
  // The one entry is the good token's request from the start of the test; the four refused ones
  // add nothing.
  EXPECT_EQ(backend().log().size(), 1u) << "a request with a bad token must never leave";
}

// The /login route sets two cookies and /code sets none, so whatever Cookie header reaches /code
// comes from the sending client's jar.
TEST_F(HttpClientTest, CookiesStayWithTheirClient) {
  backend().route("POST", "/login", {{"status", 200}, {"setCookie", json::array({"sid=abc; Path=/; HttpOnly", "lang=tr; Path=/"})}});
  backend().route("POST", "/code", {{"status", 200}});

  const HttpClient first = plain();
  ASSERT_TRUE(send_request_blocking(client_post(first, backend().url("/login"))).ok());
  ASSERT_TRUE(send_request_blocking(client_post(first, backend().url("/code"))).ok());
  // Both cookies are searched for separately, because their order in the header is not part of
  // what is tested. The whole header is kept to compare with the one the copied handle sends.
  const std::string cookie = TestBackend::header_of(backend().last_request("/code"), "Cookie");
  EXPECT_NE(cookie.find("sid=abc"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("lang=tr"), std::string::npos) << cookie;

  // A copy of the handle shares the jar; a new client starts empty.
  const HttpClient copy = first;
  // Equality with the earlier header shows that the copy sends the same cookies although it never
  // logged in itself.
  ASSERT_TRUE(send_request_blocking(client_post(copy, backend().url("/code"))).ok());
  EXPECT_EQ(TestBackend::header_of(backend().last_request("/code"), "Cookie"), cookie);
  ASSERT_TRUE(send_request_blocking(client_post(plain(), backend().url("/code"))).ok());
  EXPECT_EQ(TestBackend::header_of(backend().last_request("/code"), "Cookie"), "");

  // The mutual-TLS client keeps no cookies at all.
  auto store = enrolled_store(KeyType::Ed25519, testing::ed25519_v2_pem, "dev-cookie");
  // One client is used for both requests; with a new one for each, an empty Cookie header would
  // prove nothing about keeping cookies.
  const HttpClient m = mtls(store);
  ASSERT_TRUE(send_request_blocking(client_post(m, backend().url("/login"))).ok());
  ASSERT_TRUE(send_request_blocking(client_post(m, backend().url("/code"))).ok());
  EXPECT_EQ(TestBackend::header_of(backend().last_request("/code"), "Cookie"), "");
}

TEST_F(HttpClientTest, ConnectionsStayWithTheirClient) {
  backend().route("GET", "/c", {{"status", 200}, {"body", "x"}});
  // The log records the port on the client's side of the connection. Two requests with the same
  // port came over the same connection, so the port serves as its identity.
  auto port_of_next = [&](const HttpClient& client) {
    EXPECT_TRUE(get(client, backend().url("/c")).ok());
    return backend().last_request("/c")["clientPort"].get<int>();
  };
  const HttpClient client = plain();
  const int first = port_of_next(client);
  EXPECT_EQ(port_of_next(client), first) << "one client keeps its connection open";
  // `client` is still alive here and holds its connection, so a new connection to the same server
  // address must use another port.
  EXPECT_NE(port_of_next(plain()), first) << "a new client never inherits it";
}

// The chain covers a relative target without a given status, which the backend sends as 302, and
// then an absolute target with 307. The mutual-TLS client at the end asks for the same /r1 and
// must see that first 302 itself.
TEST_F(HttpClientTest, Redirects) {
  const HttpClient client = plain();
  backend().route("GET", "/r1", {{"location", "/r2"}});
  backend().route("GET", "/r2", {{"status", 307}, {"location", backend().url("/r3")}});
  backend().route("GET", "/r3", {{"status", 200}, {"body", "landed"}});
  auto r = get(client, backend().url("/r1"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->status(), 200);
  // After redirects the response reports the URL it finally came from, not the one that was asked
  // for.
  EXPECT_EQ(r->url(), backend().url("/r3"));
  EXPECT_EQ(*read_body_bytes(std::move(*r)), "landed");

  // Ten redirects are followed, the eleventh is refused.
  backend().command({{"cmd", "clearLog"}});
  backend().route("GET", "/loop", {{"location", "/loop"}});
  EXPECT_EQ(error_text(get(client, backend().url("/loop"))),
            "http error: error following redirect for url (" + backend().url("/loop") + ")");
  // Eleven entries are the first request plus the ten redirects that were followed. The eleventh
  // redirect is refused on the client's side, so no twelfth request appears.
  EXPECT_EQ(backend().log().size(), 11u);

  // Only http and https, also when a server says otherwise.
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "dict://127.0.0.1/x"}) {
    // Setting the same path again replaces its target, so each round sees just the scheme it
    // names.
    backend().route("GET", "/away", {{"location", target}});
    const std::string text = error_text(get(client, backend().url("/away")));
    // rfind with position 0 matches only at the start of the text, so this is a prefix check; the
    // URL after it is left open.
    EXPECT_EQ(text.rfind("http error: error following redirect for url (", 0), 0u) << target << ": " << text;
  }

  // The mutual-TLS client hands the redirect back as it came.
  auto store = enrolled_store(KeyType::Ed25519, testing::ed25519_v2_pem, "dev-redirect");
  auto m = get(mtls(store), backend().url("/r1"));
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(m->status(), 302);
  EXPECT_EQ(m->header("location").value_or(""), "/r2");
}

// Redirects never carry a password, a token or a body to another origin: the same server under the
// name "localhost" is another origin than under 127.0.0.1, and its log shows what reached it.
TEST_F(HttpClientTest, RedirectsKeepCredentialsAtTheirOrigin) {
  // This text is the whole request body, and the backend logs bodies as received, so one
  // comparison shows whether the password travelled on or was dropped.
  const std::string login = R"({"email":"a@example.test","password":"hunter2"})";
  auto at_localhost = [&](std::string_view path) {
    std::string url = backend().url(path);
    return url.replace(url.find("127.0.0.1"), 9, "localhost");
  };
  enum class Extra { None, Body, Token };
  // The rows together give the rule: within the origin a redirect is followed, with the body kept
  // on 307 and dropped on 303. To another origin it is followed only if the request opted in,
  // carries neither token nor body, and the target is https.
  struct Case {
    const char* what;
    std::string method;
    Extra extra;
    bool cross_origin;  // as the installer download asks
    int status;
    std::string target;
    std::string landed_method;  // empty: refused before anything is sent there
    std::string landed_body;
  } cases[] = {
      {"a 307 on the login within the origin keeps the body", "POST", Extra::Body, false, 307, "/landing", "POST", login},
      {"a 303 on the login becomes a GET without the body", "POST", Extra::Body, false, 303, "/landing", "GET", ""},
      {"a 307 on the login to another host", "POST", Extra::Body, false, 307, at_localhost("/landing"), "", ""},
      {"a 308 on the login to another host", "POST", Extra::Body, false, 308, at_localhost("/landing"), "", ""},
      {"a 302 of a token to another host", "GET", Extra::Token, false, 302, at_localhost("/landing"), "", ""},
      {"an API call to another https host", "GET", Extra::None, false, 302, at_localhost("/landing"), "", ""},
      {"https to http on the same host", "GET", Extra::None, false, 302, backend().http_url("/landing"), "", ""},
      {"a download to another https host", "GET", Extra::None, true, 302, at_localhost("/landing"), "GET", ""},
      {"a download to an http host", "GET", Extra::None, true, 302, backend().http_url("/landing"), "", ""},
      {"a download with a token to another host", "GET", Extra::Token, true, 302, at_localhost("/landing"), "", ""},
      {"a download with a body to another host", "POST", Extra::Body, true, 307, at_localhost("/landing"), "", ""},
  };
  for (auto& c : cases) {
    // The checks below use positions and the size of the log, so it has to hold just this case's
    // requests.
    backend().command({{"cmd", "clearLog"}});
    backend().route("*", "/from", {{"status", c.status}, {"location", c.target}}, 1);
    backend().route("*", "/landing", {{"status", 200}, {"body", "landed"}}, 1);
    // A new client for each case, so that no cookie or open connection from an earlier one plays a
    // part.
    auto request = client_request(plain(), c.method, backend().url("/from"));
    if (c.extra == Extra::Body) request = request_json_text(std::move(request), login);
    if (c.extra == Extra::Token) request = with_bearer_token(std::move(request), "device-jwt");
    // Sets the permission on the request in place, unlike the two helpers above, which take the
    // builder and return it. It is a choice for one request, not for the client.
    if (c.cross_origin) request.cross_origin_redirects();
    auto r = send_request_blocking(std::move(request));

    const auto log = backend().log();
    // Must be an assertion that ends the test, as the next line indexes the first entry.
    ASSERT_FALSE(log.empty()) << c.what;
    EXPECT_EQ(log[0]["path"], "/from") << c.what;
    if (c.landed_method.empty()) {
      // The error names the address that answered with the redirect, not the refused target.
      EXPECT_EQ(error_text(r), "http error: error following redirect for url (" + backend().url("/from") + ")")
          << c.what;
      EXPECT_EQ(log.size(), 1u) << c.what << ": nothing may reach the second place";
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
    // A target that begins with a slash is relative and resolves against the backend's own origin;
    // the others are complete URLs and are compared as they are.
    EXPECT_EQ(r->url(), c.target[0] == '/' ? backend().url(c.target) : c.target) << c.what;
    ASSERT_EQ(log.size(), 2u) << c.what;
    EXPECT_EQ(log[1]["path"], "/landing") << c.what;
    EXPECT_EQ(log[1]["method"], c.landed_method) << c.what;
    EXPECT_EQ(log[1]["body"], c.landed_body) << c.what;
    // When a 303 turns the POST into a GET, the content type must go along with the body it
    // described.
    EXPECT_EQ(TestBackend::header_of(log[1], "Content-Type"), c.landed_body.empty() ? "" : "application/json") << c.what;
  }
}

// Different causes share one text: a port nobody listens on, a certificate for another name, a
// host that does not resolve and an unknown CA. The text carries the URL but not the cause. The
// .invalid domain is reserved and never resolves, so that case needs no network.
TEST_F(HttpClientTest, FailuresToReachTheServerSayErrorSendingRequest) {
  const HttpClient client = plain();
  const std::string refused = "https://127.0.0.1:" + std::to_string(TestBackend::unused_port()) + "/x";
  const std::string wrong_name = backend().wrong_name_url("/x");
  EXPECT_EQ(error_text(get(client, refused)), "http error: error sending request for url (" + refused + ")");
  EXPECT_EQ(error_text(get(client, wrong_name)), "http error: error sending request for url (" + wrong_name + ")");
  EXPECT_EQ(error_text(get(client, "https://no-such-host.invalid/x")),
            "http error: error sending request for url (https://no-such-host.invalid/x)");

  // Without the test CA the server is a stranger.
  const std::string ca = backend().ca_file();
  setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  // The client has to be built while the variable points to the missing file. The text is only
  // stored here and compared after the variable is restored, so a failed comparison cannot leave
  // the CA path wrong for the tests that follow.
  const std::string text = error_text(get(plain(), backend().url("/x")));
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  EXPECT_EQ(text, "http error: error sending request for url (" + backend().url("/x") + ")");
}

TEST_F(HttpClientTest, BuilderErrors) {
  const HttpClient client = plain();
  // The error names the URL only if it could be parsed. An empty base address, a space in the host
  // or an unclosed bracket leaves nothing to name; an unsupported scheme or an invalid method
  // comes with a good URL, which is then shown.
  struct Case {
    std::string method;
    std::string url;
    std::string text;
  } cases[] = {
      {"POST", api_url("", "/api/agent/heartbeat"), "http error: builder error"},
      {"POST", "", "http error: builder error"},
      {"POST", "https://exa mple.test/", "http error: builder error"},
      {"POST", "https://[::1/", "http error: builder error"},
      {"GET", "ftp://127.0.0.1/file", "http error: builder error for url (ftp://127.0.0.1/file)"},
      {"GET", "file:///etc/passwd", "http error: builder error for url (file:///etc/passwd)"},
      {"GE T", backend().url("/x"), "http error: builder error for url (" + backend().url("/x") + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(send_request_blocking(client_request(client, c.method, c.url))), c.text) << c.url;
  }
  auto bad_header = client_post(client, backend().url("/x"));
  // A carriage return and line feed inside a value would end the header line and start another
  // one, so the request is refused. The builder call itself does not fail; the error appears when
  // the request is sent.
  bad_header.header("X-Bad", "line\r\nInjected: yes");
  EXPECT_EQ(error_text(send_request_blocking(std::move(bad_header))),
            "http error: builder error for url (" + backend().url("/x") + ")");
  // A string that is not UTF-8 cannot become JSON.
  auto bad_body = request_json_body(client_post(client, backend().url("/x")),
                                    pelmor::json::sorted_object({{"name", pelmor::json::Value::string("\xff")}}));
  EXPECT_EQ(error_text(send_request_blocking(std::move(bad_body))),
            "http error: builder error for url (" + backend().url("/x") + ")");
  // No case in this test gets as far as the backend, including those with its real address.
  EXPECT_TRUE(backend().log().empty());
}

// The failure shows in two steps: the head with its status arrives and gives an ok Result, and
// only reading the body reports that it ended early.
TEST_F(HttpClientTest, BodiesCutShortAreBodyErrors) {
  const HttpClient client = plain();
  backend().route("GET", "/cut", {{"status", 200}, {"body", R"({"success":true,"data")"}, {"cutOff", true}});
  backend().route("GET", "/cut-500", {{"status", 500}, {"body", "partial"}, {"cutOff", true}});

  auto r = get(client, backend().url("/cut"));
  ASSERT_TRUE(r.ok()) << "the reply's head arrived: " << r.error().display();
  EXPECT_EQ(r->status(), 200);
  auto body = read_body_bytes(std::move(*r));
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().display(), "http error: request or response body error for url (" + backend().url("/cut") + ")");

  // A non-2xx reply whose body cannot be read has an empty message.
  auto status = check_api_status(get(client, backend().url("/cut-500")));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "backend rejected request (500): ");
}

TEST_F(HttpClientTest, CheckApiStatus) {
  const HttpClient client = plain();
  // The status alone decides: 299 succeeds although its body says "success":false, and 403 fails
  // with the raw body as its message. Unlike decode_api_reply, this check does not pick the
  // message out of an error envelope. In the last case each of the two invalid bytes becomes one
  // U+FFFD, written EF BF BD.
  struct Case {
    int status;
    std::string body;
    std::string text;  // empty: success
  } cases[] = {
      {200, "not json at all", ""},
      {204, "", ""},
      {299, R"({"success":false})", ""},
      {403, R"({"success":false,"error":{"code":"x","message":"denied"}})",
       R"(backend rejected request (403): {"success":false,"error":{"code":"x","message":"denied"}})"},
      {500, "down for maintenance", "backend rejected request (500): down for maintenance"},
      {401, "", "backend rejected request (401): "},
      {400, "bad \xff\xfe bytes", "backend rejected request (400): bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
  };
  for (const auto& c : cases) {
    // As base64, so that bytes which are not UTF-8 reach the client unchanged.
    backend().route("POST", "/consent", {{"status", c.status}, {"bodyBase64", TestBackend::base64(c.body)}}, 1);
    auto result = check_api_status(send_request_blocking(client_post(client, backend().url("/consent"))));
    if (c.text.empty()) {
      EXPECT_TRUE(result.ok()) << c.status << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result.ok()) << c.status;
      EXPECT_EQ(result.error().display(), c.text);
    }
  }
  // A failure to send stays the HTTP failure.
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(TestBackend::unused_port()) + "/consent";
  // No reply exists here to judge, so the error keeps its Http kind instead of becoming a
  // rejection by the backend.
  auto unsent = check_api_status(send_request_blocking(client_post(client, nowhere)));
  ASSERT_FALSE(unsent.ok());
  EXPECT_EQ(unsent.error().kind(), AgentError::Kind::Http);
}

TEST_F(HttpClientTest, ReplyEnvelope) {
  const HttpClient client = plain();
  // This payload is 52 bytes long, which gives the columns expected below. For text after the
  // value: 23 bytes up to and including "data": plus 52 plus the closing brace make 76, the blank
  // is column 77, and the stray x is column 78.
  const std::string data = R"({"code":"123456","expiresAt":"2026-12-21T18:00:00Z"})";
  // For a 2xx status the payload is decoded and the value of "success" is ignored, though it must
  // be a boolean. For other statuses the envelope's message is used if both code and message are
  // strings; otherwise the whole body becomes the message. In the last case C3 lacks its second
  // byte and turns into one U+FFFD, while the following 28 stays as "(".
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // "data" for the payload, else the error's display text
  } cases[] = {
      {"success true", 200, R"({"success":true,"data":)" + data + "}", "data"},
      {"success false still yields data", 200, R"({"success":false,"data":)" + data + "}", "data"},
      {"keys in any order, unknown keys skipped", 201, R"({"data":)" + data + R"(,"meta":[1,{"x":null}],"success":true})", "data"},
      {"the array form", 200, "[true," + data + "]", "data"},
      {"white space around the value", 200, " \n\t{\"success\":true,\"data\":" + data + "}\r\n", "data"},
      {"no data", 200, R"({"success":true})", "json error: missing field `data` at line 1 column 16"},
      {"an empty body", 200, "", "json error: EOF while parsing a value at line 1 column 1"},
      {"three elements", 200, "[true," + data + ",1]",
       "json error: invalid length 3, expected 2 elements in sequence at line 1 column 61"},
      {"one element", 200, "[true]", "json error: invalid length 1, expected struct ApiOk with 2 elements at line 1 column 6"},
      {"data given twice", 200, R"({"success":true,"data":)" + data + R"(,"data":)" + data + "}",
       "json error: duplicate field `data` at line 1 column 77"},
      {"success given twice", 200, R"({"success":true,"success":true,"data":)" + data + "}",
       "json error: duplicate field `success` at line 1 column 17"},
      {"success is not a boolean", 200, R"({"success":1,"data":)" + data + "}",
       "json error: invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {"data of another shape", 200, R"({"success":true,"data":{"code":7,"expiresAt":"x"}})",
       "json error: invalid type: integer `7`, expected a string at line 1 column 32"},
      {"data null", 200, R"({"success":true,"data":null})",
       "json error: invalid type: null, expected struct SupportCode at line 1 column 24"},
      {"text after the value", 200, R"({"success":true,"data":)" + data + "} x",
       "json error: trailing characters at line 1 column 78"},
      {"an error envelope", 404, R"({"success":false,"error":{"code":"not_found","message":"device unknown"}})",
       "backend rejected request (404): device unknown"},
      {"an error envelope, array form", 409, R"([false,["conflict","already paired"]])",
       "backend rejected request (409): already paired"},
      {"plain text", 500, "Internal Server Error", "backend rejected request (500): Internal Server Error"},
      {"empty", 401, "", "backend rejected request (401): "},
      {"error without code", 400, R"({"success":false,"error":{"message":"bad"}})",
       R"(backend rejected request (400): {"success":false,"error":{"message":"bad"}})"},
      {"message null", 400, R"({"success":false,"error":{"code":"x","message":null}})",
       R"(backend rejected request (400): {"success":false,"error":{"code":"x","message":null}})"},
      {"not UTF-8", 502, "bad \xc3\x28 gateway", "backend rejected request (502): bad \xEF\xBF\xBD( gateway"},
  };
  for (const auto& c : cases) {
    backend().route("POST", "/api/agent/support-code", {{"status", c.status}, {"bodyBase64", TestBackend::base64(c.body)}}, 1);
    auto got = decode_api_reply<SupportCode>(send_request_blocking(client_post(client, backend().url("/api/agent/support-code"))));
    // "data" is a marker, not an error text; every failure text in the table begins with "json
    // error" or "backend rejected request".
    if (c.want == "data") {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().display();
      EXPECT_EQ(got->code, "123456") << c.name;
      EXPECT_EQ(got->expires_at, "2026-12-21T18:00:00Z") << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().display(), c.want) << c.name;
    }
  }

  // Failures before any envelope stay HTTP failures.
  backend().route("POST", "/cut", {{"status", 200}, {"body", "{\"success\":true"}, {"cutOff", true}});
  auto cut = decode_api_reply<SupportCode>(send_request_blocking(client_post(client, backend().url("/cut"))));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().display(), "http error: request or response body error for url (" + backend().url("/cut") + ")");
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(TestBackend::unused_port()) + "/x";
  auto unsent = decode_api_reply<SupportCode>(send_request_blocking(client_post(client, nowhere)));
  ASSERT_FALSE(unsent.ok());
  EXPECT_EQ(unsent.error().display(), "http error: error sending request for url (" + nowhere + ")");
}

// Sent from coroutines on a one-thread runtime: a slow exchange does not hold up a quick one.
struct Finished {
  std::mutex lock;
  std::vector<std::string> order;
  std::promise<void> all_done;
  // Must equal the number of fetches spawned: with a higher number the promise is never fulfilled,
  // and with a lower one it is set before the last fetch has reported.
  int left = 2;
};

// All parameters are taken by value so that the coroutine frame owns them. It runs on after the
// spawning statement has ended, when references to the temporaries built there would dangle.
rt::awaitable<void> fetch(HttpClient client, std::string url, std::string name, std::shared_ptr<Finished> done) {
  // While the exchange is under way the coroutine is suspended and the worker is free to run the
  // other fetch.
  auto reply = co_await send_request(client_request(client, "GET", url));
  const std::string body = reply.ok() ? read_body_bytes(std::move(*reply)).value() : reply.error().display();
  // Taken only after the co_await, so the mutex is never held across a suspension.
  std::lock_guard<std::mutex> guard(done->lock);
  done->order.push_back(name + ":" + body);
  // Exactly one fetch brings the count to zero, which matters because a promise may be fulfilled
  // only once. The entry is pushed before this point, so the test finds both entries once the
  // future is ready.
  if (--done->left == 0) done->all_done.set_value();
}

TEST_F(HttpClientTest, SendsOnTheRuntimeWithoutBlockingItsWorkers) {
  backend().route("GET", "/slow", {{"status", 200}, {"body", "slow"}, {"delayMs", 1500}});
  backend().route("GET", "/quick", {{"status", 200}, {"body", "quick"}});
  // With a single worker, a send that blocked its thread would keep the quick fetch from starting
  // until the slow one had ended, and the order would be reversed.
  rt::Runtime runtime(1);
  auto done = std::make_shared<Finished>();
  auto finished = done->all_done.get_future();
  const HttpClient client = plain();
  runtime.spawn(fetch(client, backend().url("/slow"), "slow", done), "slow fetch");
  // The quick one starts once the slow one is on the wire.
  for (int i = 0; i < 200 && backend().log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runtime.spawn(fetch(client, backend().url("/quick"), "quick", done), "quick fetch");
  // The limit turns a fetch that never finishes into a test failure instead of an endless wait.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Read without the mutex: the ready future orders this read after both pushes. Each entry is the
  // name, a colon and the body, so an error text in place of a body would show as well.
  EXPECT_EQ(done->order, (std::vector<std::string>{"quick:quick", "slow:slow"}));
}

// Every key form the store may hold, presented over TLS and accepted by a server that requires a
// certificate from its CA.
TEST_F(HttpClientTest, ClientCertificatesOfEveryKeyForm) {
  backend().route("POST", "/api/agent/heartbeat", {{"status", 200}, {"json", {{"success", true}, {"data", nullptr}}}});
  // Each row pairs a key type with the function that writes the key as PEM, so the table covers
  // both the container formats and the algorithms.
  struct Case {
    const char* name;
    KeyType type;
    std::string (*key_pem)(EVP_PKEY*);
  } cases[] = {
      {"ed25519 PKCS#8 v2 (as enrolment stores it)", KeyType::Ed25519, testing::ed25519_v2_pem},
      {"ed25519 PKCS#8 v1", KeyType::Ed25519, testing::pkcs8_pem},
      {"RSA PKCS#1", KeyType::Rsa2048, testing::traditional_pem},
      {"RSA PKCS#8", KeyType::Rsa2048, testing::pkcs8_pem},
      {"EC SEC1", KeyType::EcP256, testing::traditional_pem},
      {"EC PKCS#8", KeyType::EcP256, testing::pkcs8_pem},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every round has its own device name, device-1 to device-6. The backend reads the name from
    // the certificate, so the comparison below proves that this round's certificate was presented
    // and not an earlier one.
    const std::string device = "device-" + std::to_string(++n);
    auto store = enrolled_store(c.type, c.key_pem, device);
    // The strict listener demands a client certificate, so an ok reply already means that the key
    // was loaded and matched its certificate.
    auto r = send_request_blocking(client_post(mtls(store), backend().strict_url("/api/agent/heartbeat")));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->status(), 200) << c.name;
    const auto entry = backend().last_request("/api/agent/heartbeat");
    EXPECT_EQ(entry["listener"], "strict");
    EXPECT_EQ(entry["tls"]["protocol"], "TLSv1.3") << c.name;
    EXPECT_EQ(entry["clientCert"]["authorized"], true) << c.name;
    EXPECT_EQ(entry["clientCert"]["deviceId"], device) << c.name;
  }
}

TEST_F(HttpClientTest, MissingOrUnknownClientCertificatesAreRefused) {
  backend().route("POST", "/api/agent/heartbeat", {{"status", 200}});
  const std::string strict = backend().strict_url("/api/agent/heartbeat");
  const std::string expected = "http error: error sending request for url (" + strict + ")";

  // A client without a certificate and one with a certificate from a foreign CA get the same text,
  // which does not tell the two apart.
  EXPECT_EQ(error_text(send_request_blocking(client_post(plain(), strict))), expected);
  auto rogue = enrolled_store(KeyType::Ed25519, testing::ed25519_v2_pem, "rogue", /*untrusted=*/true);
  const HttpClient rogue_client = mtls(rogue);
  EXPECT_EQ(error_text(send_request_blocking(client_post(rogue_client, strict))), expected);
  // Neither attempt became a request, so the log stays empty even though the server was contacted.
  EXPECT_TRUE(backend().log().empty());

  // Where the server lets it through, it sees the certificate and knows it is not one of its own.
  ASSERT_TRUE(send_request_blocking(client_post(rogue_client, backend().url("/api/agent/heartbeat"))).ok());
  const auto cert = backend().last_request("/api/agent/heartbeat")["clientCert"];
  EXPECT_EQ(cert["presented"], true);
  EXPECT_EQ(cert["authorized"], false);
  // A certificate that is not authorized yields no device name, although "rogue" was requested
  // when it was signed.
  EXPECT_TRUE(cert["deviceId"].is_null());
}

TEST_F(HttpClientTest, OneClientServesManyRequestsAtOnce) {
  backend().route("POST", "/login", {{"status", 200}, {"setCookie", "sid=shared; Path=/"}});
  backend().route("GET", "/poll", {{"status", 200}, {"body", "ok"}, {"delayMs", 20}});
  const HttpClient client = plain();
  ASSERT_TRUE(send_request_blocking(client_post(client, backend().url("/login"))).ok());
  // The login request was sent before the jar held a cookie. Left in the log, it would fail the
  // check at the end, which wants the cookie on every entry.
  backend().command({{"cmd", "clearLog"}});

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The threads capture the client and the counter by reference, so they must be joined before
    // either goes out of scope. They only count successes, and the assertions follow on the test's
    // own thread.
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto r = get(client, backend().url("/poll"));
        if (r.ok() && r->status() == 200 && read_body_bytes(std::move(*r)).value() == "ok") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 4 requests each make 32; one failed request, wrong status or wrong body lowers
  // the number.
  EXPECT_EQ(good.load(), 32);
  for (const auto& entry : backend().log()) EXPECT_EQ(TestBackend::header_of(entry, "Cookie"), "sid=shared");
}

TEST_F(HttpClientTest, BodyCapRefusesLongBodiesOfAnyStatus) {
  const HttpClient client = plain();
  constexpr std::uint64_t kCap = 100'000;
  // Zero can serve as the marker because a real value has to be greater than the cap.
  constexpr std::uint64_t kSomewherePast = 0;  // chunks of unknown size: only "past the cap" is known
  // Too long a body does not fail the send: status and head are delivered, body_over_limit tells
  // the size, and only reading the body gives an error. The size is exact when the server
  // announced it, as with the 5,000,000,000 bytes that are never sent, while a long chunked body
  // is known only to exceed the cap.
  struct Case {
    const char* what;
    json reply;
    std::optional<std::uint64_t> over;  // none: the body reads in full
  } cases[] = {
      {"exactly the cap", {{"size", kCap}}, std::nullopt},
      {"exactly the cap, chunked", {{"size", kCap}, {"chunked", true}}, std::nullopt},
      {"one more, announced", {{"size", kCap + 1}}, kCap + 1},
      {"one more, chunked", {{"size", kCap + 1}, {"chunked", true}}, kCap + 1},
      {"announced and never sent", {{"announceLength", 5'000'000'000ULL}}, 5'000'000'000ULL},
      {"an error body", {{"status", 502}, {"size", kCap * 3}}, kCap * 3},
      {"an error body, chunked", {{"status", 502}, {"size", kCap * 3}, {"chunked", true}}, kSomewherePast},
  };
  for (auto& c : cases) {
    backend().route("GET", "/big", c.reply, 1);
    auto request = client_request(client, "GET", backend().url("/big"));
    // The limit belongs to this one request; the last request of the test uses the same client
    // without it and reads three times as much.
    request.max_body(kCap);
    auto r = send_request_blocking(std::move(request));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
    // A route without a status of its own is answered with 200, which is the default used here.
    EXPECT_EQ(r->status(), c.reply.value("status", 200)) << c.what;
    if (!c.over) {
      EXPECT_FALSE(r->body_over_limit().has_value()) << c.what;
      // Compares the content too: the backend fills bodies of a given size with the letter a.
      EXPECT_EQ(read_body_bytes(std::move(*r)).value(), std::string(kCap, 'a')) << c.what;
      continue;
    }
    ASSERT_TRUE(r->body_over_limit().has_value()) << c.what;
    EXPECT_GT(*r->body_over_limit(), kCap) << c.what;
    if (*c.over != kSomewherePast) {
      EXPECT_EQ(*r->body_over_limit(), *c.over) << c.what;
    }
    EXPECT_EQ(read_body_bytes(std::move(*r)).error().display(),
              "http error: request or response body error for url (" + backend().url("/big") + ")");
  }

  // Without a cap a long body is kept whole, as before.
  backend().route("GET", "/big", {{"size", kCap * 3}, {"chunked", true}}, 1);
  auto r = get(client, backend().url("/big"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->body_over_limit().has_value());
  EXPECT_EQ(read_body_bytes(std::move(*r)).value().size(), kCap * 3);
}

// The highest resident memory of this process so far, which Linux gives in KiB. It never falls, so
// a difference between two calls shows how far the peak rose in between, even if the memory has
// been freed since.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Every backend call of either client refuses a reply past the cap before parsing it, and a reply of
// 256 MiB costs the process next to nothing: it is cut while it arrives.
TEST_F(HttpClientTest, ApiRepliesPastTheCapAreRefusedBeforeParsing) {
  // 256 shifted left by 20 bits is 268,435,456 bytes, or 256 MiB.
  constexpr std::uint64_t kHuge = 256ull << 20;
  const std::string kTooLarge = "internal: reply too large";
  auto store = enrolled_store(KeyType::Ed25519, testing::ed25519_v2_pem, "dev-cap");
  AgentConfig config;
  config.api_base_url = backend().origin();
  rt::Runtime runtime(1);
  // The three calls below share one form: run the coroutine to its end on the runtime and return
  // an empty string for success, else the error text. The table can then hold them as plain
  // functions next to the text they should give.
  auto enrol = [&] {
    auto r = testing::run(runtime, enroll_device(plain(), config, EnrollRequest{}));
    return r.ok() ? std::string() : r.error().display();
  };
  auto pending = [&] {
    auto r = testing::run(runtime, fetch_pending_consent(mtls(store), config, "dev-cap"));
    return r.ok() ? std::string() : r.error().display();
  };
  auto answer = [&] {
    auto r = testing::run(runtime, send_consent_answer(mtls(store), config, "dev-cap", "s-1", true));
    return r.ok() ? std::string() : r.error().display();
  };
  // A pending-consent reply of exactly the cap, the padding in a key the envelope skips.
  std::string at_cap = R"({"success":true,"data":{"pending":[]},"pad":""})";
  // Inserting at size minus 2 puts the padding between the two quotes of "pad". The text is 47
  // bytes long, so kApiReplyCap minus 47 letters are added and the total is exactly the cap; the
  // count is computed before the insertion changes the size.
  at_cap.insert(at_cap.size() - 2, std::string(kApiReplyCap - at_cap.size(), 'x'));
  ASSERT_EQ(at_cap.size(), kApiReplyCap);

  // One byte decides between the two small pending-consent cases: at the cap the reply is parsed,
  // one above it is refused. Error statuses are held to the same limit, and the refusal replaces
  // the usual rejection text with its status.
  struct Case {
    const char* what;
    std::string path;
    json reply;
    std::function<std::string()> call;
    std::string want;  // empty: success
  } cases[] = {
      {"enrolment, 256 MiB chunked", "/api/devices/enroll", {{"size", kHuge}, {"chunked", true}}, enrol, kTooLarge},
      {"enrolment, 5 GB announced", "/api/devices/enroll", {{"announceLength", 5'000'000'000ULL}}, enrol, kTooLarge},
      {"enrolment error page, 256 MiB", "/api/devices/enroll", {{"status", 500}, {"size", kHuge}}, enrol, kTooLarge},
      {"pending consent, 256 MiB chunked", "/api/agent/sessions/pending-consent", {{"size", kHuge}, {"chunked", true}},
       pending, kTooLarge},
      {"pending consent, one byte past the cap", "/api/agent/sessions/pending-consent",
       {{"size", kApiReplyCap + 1}}, pending, kTooLarge},
      {"pending consent, exactly the cap", "/api/agent/sessions/pending-consent", {{"body", at_cap}}, pending, ""},
      {"consent answer refused with 256 MiB", "/api/agent/sessions/consent",
       {{"status", 502}, {"size", kHuge}, {"chunked", true}}, answer, kTooLarge},
      {"consent answer accepted with 256 MiB: the body is not looked at", "/api/agent/sessions/consent",
       {{"status", 200}, {"size", kHuge}, {"chunked", true}}, answer, ""},
  };
  // Taken after the store, the runtime and the padded reply exist, so that they do not count as
  // growth.
  const long before = peak_rss_kib();
  for (auto& c : cases) {
    backend().route("POST", c.path, c.reply, 1);
    EXPECT_EQ(c.call(), c.want) << c.what;
  }
  // Kept whole and parsed, one of these replies would take gigabytes.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "peak RSS grew by " << (peak_rss_kib() - before) << " KiB";
}

// Whatever a backend puts into an error reply, the error text (what the page shows and the logs
// write) holds at most 256 bytes of it, cut on a character boundary.
TEST_F(HttpClientTest, BackendErrorTextsAreCut) {
  const std::string a256(256, 'a');
  // U+2026, three bytes in UTF-8. It is added after the cut and not counted in the 256, so a
  // shortened message can be 259 bytes long.
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string e_acute = "\xC3\xA9";
  // The limit counts bytes after invalid input has been replaced. With 254 letters and two invalid
  // bytes the input is 256 long, but each U+FFFD takes 3 bytes: 254 plus 3 is 257, so not even the
  // first one fits and only the letters stay. With 254 letters and a two-byte character the sum is
  // exactly 256, and the character is kept.
  struct Case {
    const char* what;
    std::string body;
    std::string message;
  } cases[] = {
      {"256 bytes stay whole", a256, a256},
      {"257 bytes are cut", a256 + "b", a256 + ellipsis},
      {"a character across the limit is left out whole", std::string(255, 'a') + e_acute + "z",
       std::string(255, 'a') + ellipsis},
      {"a character that ends at the limit stays", std::string(254, 'a') + e_acute + "z",
       std::string(254, 'a') + e_acute + ellipsis},
      {"bytes that are not UTF-8 count as U+FFFD", std::string(254, 'a') + "\xff\xff",
       std::string(254, 'a') + ellipsis},
      {"a long error page", "<html>" + std::string(300'000, 'x'), "<html>" + std::string(250, 'x') + ellipsis},
      {"a long ApiErr message", R"({"success":false,"error":{"code":"x","message":")" + std::string(1000, 'm') + "\"}}",
       std::string(256, 'm') + ellipsis},
  };
  for (const auto& c : cases) {
    // Called directly with a status and a body, so the cut is tested without a server in between.
    const AgentError err = http_detail::rejected(500, c.body);
    // Ends the test if the error carries no backend payload, because the next line reads through
    // this pointer.
    ASSERT_NE(err.backend_payload(), nullptr) << c.what;
    EXPECT_EQ(err.backend_payload()->message, c.message) << c.what;
    EXPECT_EQ(err.display(), "backend rejected request (500): " + c.message) << c.what;
  }

  // The same cut on both ways a reply is judged.
  const HttpClient client = plain();
  // The 6 bytes of "<html>" leave room for 250 of the 300,000 letters, which is where the expected
  // text below gets its number.
  const std::string page = "<html>" + std::string(300'000, 'x');
  const std::string want = "backend rejected request (500): <html>" + std::string(250, 'x') + ellipsis;
  backend().route("POST", "/page", {{"status", 500}, {"body", page}});
  EXPECT_EQ(check_api_status(send_request_blocking(client_post(client, backend().url("/page")))).error().display(), want);
  EXPECT_EQ(decode_api_reply<SupportCode>(send_request_blocking(client_post(client, backend().url("/page")))).error().display(),
            want);
}

}  // namespace
}  // namespace pelmor
