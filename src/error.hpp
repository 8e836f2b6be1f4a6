#pragma once
// The agent's one error type. Its display text is what a failed command hands to the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace pelmor {

// An operating-system I/O error, or one the agent makes with a message of its own.
struct IoError {
  int code = 0;         // errno; 0 when `message` is the agent's own text
  std::string message;  // used when code == 0

  static IoError from_errno(int err) { return IoError{err, {}}; }
  static IoError from_code(const std::error_code& ec) { return IoError{ec.value(), {}}; }
  static IoError custom(std::string text) { return IoError{0, std::move(text)}; }

  std::string display() const;  // "No such file or directory (os error 2)" or the message
  std::string debug() const;
};

// The HTTP client's error: a fixed phrase per kind, then " for url (...)" when a request is concerned.
struct HttpError {
  enum class Kind { Builder, Request, Redirect, Status, Body, Decode, Upgrade };
  Kind kind = Kind::Request;
  std::optional<std::string> url;
  std::uint16_t status = 0;  // Kind::Status only
  std::string detail;        // the library's own words; debug form only, never displayed

  std::string display() const;
  std::string debug() const;
};

// The JSON reader's or writer's error: what was found and expected, and where reading stopped.
struct JsonError {
  std::string message;
  std::optional<std::size_t> line;    // one-based
  std::optional<std::size_t> column;  // one-based

  std::string display() const;  // message + " at line L column C" when the position is known
  std::string debug() const;
};

class AgentError {
 public:
  enum class Kind : std::uint8_t {
    Config, Io, Http, Json, Crypto, KeyStore, NotPaired, Backend, Certificate, Fence, Internal
  };
  struct BackendPayload {
    std::uint16_t status = 0;
    std::string message;
  };

  static AgentError config(std::string text) { return AgentError(Kind::Config, std::move(text)); }
  static AgentError io(IoError e) { return AgentError(std::move(e)); }
  static AgentError http(HttpError e) { return AgentError(std::move(e)); }
  static AgentError json(JsonError e) { return AgentError(std::move(e)); }
  static AgentError crypto(std::string text) { return AgentError(Kind::Crypto, std::move(text)); }
  static AgentError key_store(std::string text) { return AgentError(Kind::KeyStore, std::move(text)); }
  static AgentError not_paired() { return AgentError(Kind::NotPaired, std::string()); }
  static AgentError backend(std::uint16_t status, std::string message) {
    return AgentError(BackendPayload{status, std::move(message)});
  }
  static AgentError certificate(std::string text) { return AgentError(Kind::Certificate, std::move(text)); }
  static AgentError fence(std::string text) { return AgentError(Kind::Fence, std::move(text)); }
  static AgentError internal(std::string text) { return AgentError(Kind::Internal, std::move(text)); }

  // Conversions from the three library errors.
  AgentError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}          // NOLINT
  AgentError(HttpError e) : kind_(Kind::Http), payload_(std::move(e)) {}      // NOLINT
  AgentError(JsonError e) : kind_(Kind::Json), payload_(std::move(e)) {}      // NOLINT

  AgentError(AgentError&&) noexcept = default;
  AgentError& operator=(AgentError&&) noexcept = default;
  AgentError(const AgentError&) = default;
  AgentError& operator=(const AgentError&) = default;

  Kind kind() const noexcept { return kind_; }
  std::string display() const;
  std::string debug() const;

  // The variant's own text (Config, Crypto, KeyStore, Certificate, Fence, Internal); empty otherwise.
  const std::string& text() const;
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const HttpError* http_error() const { return std::get_if<HttpError>(&payload_); }
  const JsonError* json_error() const { return std::get_if<JsonError>(&payload_); }
  const BackendPayload* backend_payload() const { return std::get_if<BackendPayload>(&payload_); }

 private:
  AgentError(Kind k, std::string text) : kind_(k), payload_(std::move(text)) {}
  explicit AgentError(BackendPayload b) : kind_(Kind::Backend), payload_(std::move(b)) {}

  Kind kind_;
  std::variant<std::string, IoError, HttpError, JsonError, BackendPayload> payload_;
};

std::string_view kind_name(AgentError::Kind kind);

// A text in double quotes with quote, backslash and control characters escaped (debug forms).
std::string debug_quote(std::string_view text);

// The standard reason phrase of an HTTP status, or empty when it has none.
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace pelmor
