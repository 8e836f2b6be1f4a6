#pragma once
// The backend's REST API over HTTP(S): the plain and the mutual-TLS client, the request helpers and
// the reply envelope.
//
//   auto client = build_plain_client();                      // or build_mtls_client(store)
//   auto req = request_record_body(client_post(*client, api_url(cfg.api_base_url, "/api/x")), body);
//   auto data = decode_api_reply<Reply>(co_await send_request(std::move(req)));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "json/json.hpp"
#include "result.hpp"

namespace pelmor {

class SecretStore;
class RequestBuilder;
class Response;

namespace http_detail {
struct ClientCore;
Result<std::string> api_reply_body(Response&& reply);
}

// A shared handle to one configured client: its settings, its connections and (plain set-up) its
// cookie jar. Copies share all of these; requests may run through one handle at the same time.
class HttpClient {
 public:
  const std::string& user_agent() const;

 private:
  explicit HttpClient(std::shared_ptr<http_detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<http_detail::ClientCore> core_;

  friend Result<HttpClient> build_plain_client();
  friend Result<HttpClient> build_plain_client(std::chrono::milliseconds total_timeout);
  friend Result<HttpClient> build_mtls_client(SecretStore& store);
  friend class RequestBuilder;
  friend Result<Response> send_request_blocking(RequestBuilder request);
};

// No client certificate; cookies kept in a jar of the client's own; "pelmor-agent/0.2.8"; 30 s per
// request, redirects included; follows up to 10 redirects within the request's origin (see
// RequestBuilder::cross_origin_redirects for the one exception).
Result<HttpClient> build_plain_client();
// The same with another total time-out per request (tests prove what obeys it).
Result<HttpClient> build_plain_client(std::chrono::milliseconds total_timeout);

// Presents the agent certificate and key from the store; "pelmor-agent/0.2.8 (mtls)"; 15 s per
// request; no cookies; never follows redirects. NotPaired when either entry is absent, the store's
// own error when it fails, Certificate ("from_pem: ...") when the identity is unusable.
Result<HttpClient> build_mtls_client(SecretStore& store);

// The base with every trailing "/" removed, then the path (which starts with "/").
std::string api_url(std::string_view base, std::string_view path);

// The reply cap every request starts with: far above any record the backend sends, far below what
// would hurt once parsed into a JSON tree.
inline constexpr std::uint64_t kApiReplyCap = 1u << 20;

// The URL as logs and error texts show it: without its query, its fragment and any user name and
// password, which may carry credentials (a signed file link, a token).
std::string url_for_display(std::string_view url);

// What bounds a streamed transfer in place of the client's total time-out, so that a slow but steady
// link can finish a long body: the connection (TLS included) must be made within `connect_timeout`,
// and the transfer fails once it has moved fewer than `stall_bytes_per_sec` bytes a second over a
// whole `stall_window` (curl counts the window in whole seconds).
struct StreamLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  long stall_bytes_per_sec = 1024;
  std::chrono::seconds stall_window{60};
};

// Takes a reply body piece by piece as it arrives; false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in any description of the request
};

// A request being put together. Faults (a URL that does not parse, a bad header, a body that cannot
// be written) are kept in the builder and reported as "builder error" when it is sent.
class RequestBuilder {
 public:
  // Adds a header; a name that is not a token or a value with a control character (other than tab)
  // or DEL turns the builder into an error.
  RequestBuilder& header(std::string_view name, std::string_view value, bool sensitive = false);
  // Sets the body as it is, without touching the headers.
  RequestBuilder& body(std::string bytes);
  // Caps the reply body, whatever the status (kApiReplyCap unless set): a reply that announces a
  // longer Content-Length is refused before its body is read, and receiving stops once more than
  // `bytes` have arrived. The Response then tells the length known at that moment (body_over_limit).
  RequestBuilder& max_body(std::uint64_t bytes);
  // For a request that carries no credentials (the installer download): redirects may also lead to
  // another origin, over https only. Without it, and always for a request with a body, a sensitive
  // header, an Authorization or Cookie header or a client certificate, a redirect that leaves the
  // request's origin is refused before anything is sent there.
  RequestBuilder& cross_origin_redirects();

  bool has_header(std::string_view name) const;
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::vector<HttpHeader>& headers() const { return headers_; }
  const std::optional<std::string>& body_bytes() const { return body_; }
  // What bounds the transfer in place of the total time-out; none unless the body is streamed.
  const StreamLimits* stream_limits() const { return stream_ ? &stream_->limits : nullptr; }
  const std::optional<HttpError>& error() const { return error_; }

 private:
  RequestBuilder(HttpClient client, std::string method, std::string url);
  void fail(std::string detail);
  void json_text(std::optional<std::string> text);

  HttpClient client_;
  std::string method_;
  std::string url_;
  std::vector<HttpHeader> headers_;
  std::optional<std::string> body_;
  std::uint64_t max_body_ = kApiReplyCap;
  bool cross_origin_redirects_ = false;
  std::optional<HttpError> error_;
  struct Streaming {
    BodySink sink;
    StreamLimits limits;
  };
  std::shared_ptr<Streaming> stream_;  // set only by send_request_streaming

  friend RequestBuilder client_request(const HttpClient& client, std::string_view method, std::string_view url);
  friend RequestBuilder request_json_text(RequestBuilder request, std::optional<std::string> text);
  friend Result<Response> send_request_blocking(RequestBuilder request);
  friend Result<Response> send_request_streaming(RequestBuilder request, BodySink sink, StreamLimits limits);
};

RequestBuilder client_request(const HttpClient& client, std::string_view method, std::string_view url);
RequestBuilder client_post(const HttpClient& client, std::string_view url);

// The compact JSON text of the value as the body, and Content-Type "application/json" unless the
// request has one. Objects are written in the order they hold their members: build them with
// json::sorted_object, which keeps the keys in ascending byte order. A string that is not UTF-8
// makes the request a builder error.
RequestBuilder request_json_body(RequestBuilder request, const json::Value& value);

// The same for a record: written by json::write, in the record's field order.
template <class T>
RequestBuilder request_record_body(RequestBuilder request, const T& record) {
  return request_json_text(std::move(request), json::write(record));
}

// JSON text already written as the body (none: a builder error), with the same header rule.
RequestBuilder request_json_text(RequestBuilder request, std::optional<std::string> text);

// Authorization "Bearer <token>", marked sensitive. A control character other than tab, or DEL, in
// the token makes the request a builder error; a builder that already failed stays as it is.
RequestBuilder with_bearer_token(RequestBuilder request, std::string_view token);

// A reply: status and headers of the final response, and its body, already received in full (or
// the fault that cut the body short, reported when the body is read).
class Response {
 public:
  std::uint16_t status() const noexcept { return status_; }
  bool is_success() const noexcept { return status_ >= 200 && status_ <= 299; }
  // The URL that answered (after redirects).
  const std::string& url() const noexcept { return url_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  // Set when the body passed the request's cap (RequestBuilder::max_body): the announced length, or
  // the bytes received when receiving stopped. The body then reads as a body error.
  std::optional<std::uint64_t> body_over_limit() const noexcept { return over_limit_; }

 private:
  std::uint16_t status_ = 0;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::optional<HttpError> body_error_;
  std::optional<std::uint64_t> over_limit_;

  friend Result<Response> send_request_blocking(RequestBuilder request);
  friend Result<std::string> read_body_bytes(Response&& reply);
  friend Result<std::string> http_detail::api_reply_body(Response&& reply);
};

// Sends the request and receives the whole reply, blocking the calling thread for at most the
// client's time-out. Failures are Http: "builder error", "error sending request" (nothing received:
// connection, name, TLS, time-out), "error following redirect" (too many, or one that the request's
// redirect rule refuses: to another origin, from https to http, to another scheme).
Result<Response> send_request_blocking(RequestBuilder request);

// The same for a body too long to keep: a 2xx reply's body goes to `sink` as it arrives and the
// Response holds none; `limits` replace the client's total time-out. The body of any other status is
// not read (the Response tells the status, reading its body gives a body error). The request's
// max_body cap holds as for a kept body. A sink that returns false ends the transfer with a body
// error; the sink keeps its own reason.
Result<Response> send_request_streaming(RequestBuilder request, BodySink sink, StreamLimits limits);

// The same on the runtime's blocking pool, resuming on the caller's executor.
boost::asio::awaitable<Result<Response>> send_request(RequestBuilder request);

// The whole body, or Http "request or response body error" when it could not be read in full.
Result<std::string> read_body_bytes(Response&& reply);

// For calls whose reply carries no data: 2xx is success (the body is not looked at); any other
// status is Backend with the status and the body as text, cut as http_detail::rejected cuts it.
Result<void> check_api_status(Result<Response> sent);

// ---- the reply envelope ----

template <class T>
struct ApiOk {
  bool success = false;  // read, never looked at: a 2xx reply with success false still has its data
  T data{};
};

template <class T>
auto json_shape(json::Tag<ApiOk<T>>) {
  return json::record<ApiOk<T>>("ApiOk", json::field("success", &ApiOk<T>::success),
                                json::field("data", &ApiOk<T>::data));
}

struct ApiErrBody {
  std::string code;
  std::string message;
};

struct ApiErr {
  bool success = false;
  ApiErrBody error;
};

inline auto json_shape(json::Tag<ApiErrBody>) {
  return json::record<ApiErrBody>("ApiErrBody", json::field("code", &ApiErrBody::code),
                                  json::field("message", &ApiErrBody::message));
}

inline auto json_shape(json::Tag<ApiErr>) {
  return json::record<ApiErr>("ApiErr", json::field("success", &ApiErr::success),
                              json::field("error", &ApiErr::error));
}

namespace http_detail {
// Reads PEM text as the client-certificate client does (certificate chain and private key, which
// must match): the Certificate error ("from_pem: ...") it would give, or success.
Result<void> check_client_identity(std::string_view pem);

// Backend {status, the ApiErr's message, or else the body as lossy UTF-8}, cut to 256 bytes on a
// character boundary with "…": an error page of any size makes a short error text and log line.
AgentError rejected(std::uint16_t status, std::string_view body);

// The body of a reply that the backend-link code is about to judge: Internal "reply too large" when
// it passed the request's cap (nothing of it is parsed), else read_body_bytes.
Result<std::string> api_reply_body(Response&& reply);
}  // namespace http_detail

// The reply's data as T. A failure to send or to read the body is Http; a body past the cap is
// Internal "reply too large"; a 2xx reply that is not an ApiOk of T is Json; any other status is
// Backend (see http_detail::rejected).
template <class T>
Result<T> decode_api_reply(Result<Response> sent) {
  if (!sent) return std::move(sent).error();
  const std::uint16_t status = sent->status();
  const bool success = sent->is_success();
  auto body = http_detail::api_reply_body(std::move(*sent));
  if (!body) return std::move(body).error();
  if (!success) return http_detail::rejected(status, *body);
  // The envelope first, so that `data` is required whatever T would accept, then the payload.
  auto envelope = json::read<ApiOk<json::Value>>(*body);
  if (!envelope) return std::move(envelope).error();
  return json::read_value<T>(envelope->data);
}

// ---- device enrolment ----

// The enrolment body, written in this field order.
struct EnrollRequest {
  std::string device_name;
  std::string hostname;
  std::string os_name;
  std::string os_version;
  std::string agent_version;
  std::string device_fingerprint_hash;
  std::string device_public_key;
  std::optional<std::string> csr_pem;  // null only for a request without one
};

inline auto json_shape(json::Tag<EnrollRequest>) {
  using T = EnrollRequest;
  return json::record<T>("EnrollRequest", json::field("deviceName", &T::device_name),
                         json::field("hostname", &T::hostname), json::field("osName", &T::os_name),
                         json::field("osVersion", &T::os_version), json::field("agentVersion", &T::agent_version),
                         json::field("deviceFingerprintHash", &T::device_fingerprint_hash),
                         json::field("devicePublicKey", &T::device_public_key), json::field("csrPem", &T::csr_pem));
}

struct EnrollResponse {
  std::string device_id;
  std::string pelmor_id;
  std::string agent_certificate_pem;
  std::optional<std::string> agent_certificate_key_pem;  // read, never used: the local key is stored
  std::string agent_certificate_fingerprint;
  std::string expires_at;
};

inline auto json_shape(json::Tag<EnrollResponse>) {
  using T = EnrollResponse;
  return json::record<T>("EnrollResponse", json::field("deviceId", &T::device_id),
                         json::field("pelmorId", &T::pelmor_id),
                         json::field("agentCertificatePem", &T::agent_certificate_pem),
                         json::field("agentCertificateKeyPem", &T::agent_certificate_key_pem),
                         json::field("agentCertificateFingerprint", &T::agent_certificate_fingerprint),
                         json::field("expiresAt", &T::expires_at));
}

// POST /api/devices/enroll on the plain client, the body as compact JSON in field order; the reply
// through decode_api_reply.
boost::asio::awaitable<Result<EnrollResponse>> enroll_device(HttpClient client, AgentConfig config,
                                                             EnrollRequest request);

// ---- connection consent and the unattended-access password (mutual-TLS client) ----

struct PendingConsent {
  std::string session_id;
  std::string created_at;  // opaque text
};

inline auto json_shape(json::Tag<PendingConsent>) {
  return json::record<PendingConsent>("PendingConsent", json::field("sessionId", &PendingConsent::session_id),
                                      json::field("createdAt", &PendingConsent::created_at));
}

struct PendingConsentResponse {
  std::vector<PendingConsent> pending;
};

inline auto json_shape(json::Tag<PendingConsentResponse>) {
  return json::record<PendingConsentResponse>("PendingConsentResponse",
                                              json::field("pending", &PendingConsentResponse::pending));
}

// POST /api/agent/sessions/pending-consent with {"deviceId"}; the reply through decode_api_reply.
boost::asio::awaitable<Result<PendingConsentResponse>> fetch_pending_consent(HttpClient client, AgentConfig config,
                                                                             std::string device_id);

// POST /api/agent/sessions/consent with {"accept","deviceId","sessionId"}; check_api_status.
boost::asio::awaitable<Result<void>> send_consent_answer(HttpClient client, AgentConfig config, std::string device_id,
                                                         std::string session_id, bool accept);

// POST /api/agent/devices/unattended-password with {"deviceId","password"} (null when none);
// check_api_status. The password goes into the body and nowhere else.
boost::asio::awaitable<Result<void>> send_unattended_password(HttpClient client, AgentConfig config,
                                                              std::string device_id,
                                                              std::optional<std::string> password);

}  // namespace pelmor
