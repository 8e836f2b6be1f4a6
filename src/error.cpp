/*
 * Turns the agent's error values into two texts: a plain display form and a debug form that names
 * the kind and quotes the strings it carries. AgentError's display and debug switch on its kind;
 * for Io, Http and Json they wrap what the payload's own method of the same name returns. They use
 * the payload pointers without a null test, which holds because the constructors set kind and
 * payload together. Foreign text in the debug forms goes through debug_quote, so it cannot break
 * the surrounding quotes or lines.
 */
#include "error.hpp"

#include <cstdio>
#include <cstring>

#include "text.hpp"

namespace pelmor {

namespace {

std::string hex_escape(unsigned cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  return buf;
}

std::string_view http_kind_name(HttpError::Kind k) {
  switch (k) {
    case HttpError::Kind::Builder: return "Builder";
    case HttpError::Kind::Request: return "Request";
    case HttpError::Kind::Redirect: return "Redirect";
    case HttpError::Kind::Status: return "Status";
    case HttpError::Kind::Body: return "Body";
    case HttpError::Kind::Decode: return "Decode";
    case HttpError::Kind::Upgrade: return "Upgrade";
  }
  // Reached only when k holds a value outside the enumerators.
  return "Request";
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  // Exact when nothing needs escaping; escapes let the string grow past it.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned matters: where char is signed, bytes from 0x80 up would be negative and pass the c
    // < 0x20 test below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // In this switch continue belongs to the for loop, so an escaped byte skips the code below
      // and is not appended twice.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += hex_escape(c);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (const std::size_t n = utf8_sequence_at(text, i); n == 0) {
      // Not UTF-8: the byte itself, so the quoted form is always valid text.
      char buf[8];
      // Only this one byte is consumed, so the next is tried afresh as the start of a character.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += hex_escape(static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.append(text.substr(i, n));
      // The loop's own ++i supplies the last step: a three-byte character adds 2 here and 1 there.
      i += n - 1;
    }
  }
  out.push_back('"');
  return out;
}

// The views point at string literals, so they stay valid for the whole run. HttpError::display
// relies on the empty result to leave the phrase out.
std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string IoError::display() const {
  if (code == 0) return message;
  // A non-zero code wins and message is ignored. The strerror text is copied into a string at
  // once, because a later call may overwrite its buffer.
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// The two shapes tell the sources apart: code 2 gives Os { code: 2, message: ... }, while an error
// with its own text gives Custom("...").
std::string IoError::debug() const {
  if (code == 0) return "Custom(" + debug_quote(message) + ")";
  return "Os { code: " + std::to_string(code) + ", message: " + debug_quote(std::strerror(code)) + " }";
}

// Status 404 without a url gives "HTTP status client error (404 Not Found)".
std::string HttpError::display() const {
  std::string out;
  switch (kind) {
    case Kind::Builder: out = "builder error"; break;
    case Kind::Request: out = "error sending request"; break;
    case Kind::Redirect: out = "error following redirect"; break;
    case Kind::Status: {
      // The split is at 500 alone, so any lower status gets the client wording, not just 4xx.
      out = status >= 500 ? "HTTP status server error (" : "HTTP status client error (";
      out += std::to_string(status);
      // The space belongs to the phrase: an unlisted status such as 599 prints as (599), with no
      // trailing blank.
      if (auto reason = http_reason_phrase(status); !reason.empty()) {
        out += ' ';
        out += reason;
      }
      out += ')';
      break;
    }
    case Kind::Body: out = "request or response body error"; break;
    case Kind::Decode: out = "error decoding response body"; break;
    case Kind::Upgrade: out = "error upgrading connection"; break;
  }
  if (url) out += " for url (" + *url + ")";
  return out;
}

// Optional parts are left out rather than shown empty. A 503 with neither url nor detail gives
// HttpError { kind: Status(503) }.
std::string HttpError::debug() const {
  std::string out = "HttpError { kind: ";
  out += http_kind_name(kind);
  if (kind == Kind::Status) out += "(" + std::to_string(status) + ")";
  if (url) out += ", url: " + debug_quote(*url);
  if (!detail.empty()) out += ", source: " + debug_quote(detail);
  out += " }";
  return out;
}

std::string JsonError::display() const {
  // Tests whether both values are present, not whether they are non-zero; with only one of them
  // the position is dropped.
  if (line && column) {
    return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
  }
  return message;
}

std::string JsonError::debug() const {
  std::string out = "Error(" + debug_quote(message);
  if (line && column) out += ", line: " + std::to_string(*line) + ", column: " + std::to_string(*column);
  out += ")";
  return out;
}

// Gives the leading name in AgentError::debug, so a new kind needs a case here as well as in both
// switches below.
std::string_view kind_name(AgentError::Kind kind) {
  using K = AgentError::Kind;
  switch (kind) {
    case K::Config: return "Config";
    case K::Io: return "Io";
    case K::Http: return "Http";
    case K::Json: return "Json";
    case K::Crypto: return "Crypto";
    case K::KeyStore: return "KeyStore";
    case K::NotPaired: return "NotPaired";
    case K::Backend: return "Backend";
    case K::Certificate: return "Certificate";
    case K::Fence: return "Fence";
    case K::Internal: return "Internal";
  }
  return "Internal";
}

// Returns a reference into this error, valid only while it lives and is not reassigned. For other
// payloads it refers to a static empty string, so no caller gets a dangling reference.
const std::string& AgentError::text() const {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : empty;
}

// Each case reads the payload type its kind was built with. A constructor that paired a kind with
// another type would make these pointers null.
std::string AgentError::display() const {
  using K = Kind;
  switch (kind_) {
    case K::Config: return "config error: " + text();
    case K::Io: return "io error: " + io_error()->display();
    case K::Http: return "http error: " + http_error()->display();
    case K::Json: return "json error: " + json_error()->display();
    case K::Crypto: return "crypto error: " + text();
    case K::KeyStore: return "key store error: " + text();
    case K::NotPaired: return "not paired \u2014 call `pair_device` first";
    case K::Backend: {
      const auto* b = backend_payload();
      return "backend rejected request (" + std::to_string(b->status) + "): " + b->message;
    }
    case K::Certificate: return "invalid certificate: " + text();
    case K::Fence: return "fencing token rejected: " + text();
    case K::Internal: return "internal: " + text();
  }
  return "internal: " + text();
}

std::string AgentError::debug() const {
  std::string name(kind_name(kind_));
  switch (kind_) {
    case Kind::NotPaired: return name;
    case Kind::Io: return name + "(" + io_error()->debug() + ")";
    case Kind::Http: return name + "(" + http_error()->debug() + ")";
    case Kind::Json: return name + "(" + json_error()->debug() + ")";
    case Kind::Backend: {
      const auto* b = backend_payload();
      return name + " { status: " + std::to_string(b->status) + ", message: " + debug_quote(b->message) + " }";
    }
    // Covers the kinds whose payload is plain text: Config, Crypto, KeyStore, Certificate, Fence
    // and Internal. A Config error with text a"b gives Config("a\"b").
    default: return name + "(" + debug_quote(text()) + ")";
  }
}

}  // namespace pelmor
