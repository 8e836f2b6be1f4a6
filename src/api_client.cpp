#include "api_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "pelmor/build_config.hpp"
#include "runtime/runtime.hpp"
#include "secure_store.hpp"
#include "state.hpp"
#include "text.hpp"

namespace pelmor {

namespace {

// Limits for a whole exchange, from connecting to the last body byte, redirects included. They are
// long because curl_easy_setopt is variadic and reads a long for such options; an int would be
// passed with the wrong type.
constexpr long kPlainTimeoutMs = 30'000;
constexpr long kMtlsTimeoutMs = 15'000;
constexpr long kMaxRedirects = 10;
// Used for the first URL and again for redirect targets, so a redirect cannot lead to another
// protocol that curl supports.
constexpr const char* kProtocols = "http,https";

HttpError http_error(HttpError::Kind kind, std::optional<std::string> url, std::string detail) {
  HttpError e;
  e.kind = kind;
  e.url = std::move(url);
  e.detail = std::move(detail);
  return e;
}

// A local static is initialised once even when several threads arrive together, so the global
// set-up runs a single time. Its result is kept, which means that a failure is reported again for
// each later client.
Result<void> curl_ready() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return AgentError::http(http_error(HttpError::Kind::Builder, std::nullopt, curl_easy_strerror(rc)));
  }
  return ok();
}

// ---- client identity: PEM text -> certificate chain and private key ----

using X509Free = ossl::Free;
using PkeyFree = ossl::Free;
using P8Free = ossl::Free;

}  // namespace

namespace http_detail {

// The certificate chain (leaf first) and key that the mutual-TLS client presents. The key lives only
// inside OpenSSL, which wipes it when the last reference goes.
struct ClientIdentity {
  // The first entry is the certificate that the key is checked against, and the rest are sent as
  // its chain. load_identity does not hand out an identity with an empty chain or a null key, so
  // prepare_tls uses both unchecked.
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

}  // namespace http_detail

namespace {

using http_detail::ClientIdentity;

AgentError pem_error(std::string_view why) { return AgentError::certificate("from_pem: " + std::string(why)); }

// Maps a character to its 6-bit value, or -1. '=' is not a digit here and gives -1; decode_base64
// deals with padding before it asks.
int base64_value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, white space already removed. Writes into a wiped buffer only.
bool decode_base64(std::string_view text, SecretBytes& out) {
  // Four characters carry three bytes, so any other length is refused. Empty text is accepted and
  // yields no bytes. On failure the output may already hold part of the data, so callers must
  // discard it.
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      // Padding is accepted only as the third or fourth character of the last group; elsewhere '='
      // falls through and is refused as a non-digit.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad != 0) return false;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return false;
    }
    // Packs four 6-bit values into 24 bits. "TWE=" gives 19, 22, 4 and a padded 0, which is
    // 0x4D6100. With one pad the third byte is left out, so the result is 0x4D 0x61, "Ma".
    const unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<unsigned char>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(triple >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(triple));
  }
  return true;
}

enum class BlockKind { Certificate, Pkcs8Key, RsaKey, EcKey, Skipped };

// Sorts a PEM label into what load_identity can use. The refusal text is the signal for a hard
// error and is tested before the returned kind, since refused labels also come back as Skipped.
BlockKind block_kind(std::string_view label, std::optional<std::string>& refusal) {
  if (label == "CERTIFICATE") return BlockKind::Certificate;
  if (label == "PRIVATE KEY") return BlockKind::Pkcs8Key;
  if (label == "RSA PRIVATE KEY") return BlockKind::RsaKey;
  if (label == "EC PRIVATE KEY") return BlockKind::EcKey;
  if (label == "PUBLIC KEY" || label == "RSA PUBLIC KEY") {
    refusal = "a public key block is not a client identity";
  } else if (label == "X509 CRL") {
    refusal = "a certificate revocation list block is not a client identity";
  } else if (label == "CERTIFICATE REQUEST" || label == "NEW CERTIFICATE REQUEST") {
    refusal = "a certificate request block is not a client identity";
  } else if (label == "ENCRYPTED PRIVATE KEY") {
    refusal = "encrypted private keys are not supported";
  }
  return BlockKind::Skipped;  // parameters and other companions of a key are passed over
}

// DER element at `pos`: tag, header length and content length. False when it runs past the end.
struct DerElement {
  unsigned char tag = 0;
  std::size_t header = 0;
  std::size_t length = 0;
};

// Reads the header of one element without touching its content. Nothing in `el` may be used after
// false. After true, pos + header + length lies within the buffer, which lets callers step to the
// next element without further checks.
bool read_der(const unsigned char* der, std::size_t size, std::size_t pos, DerElement& el) {
  if (pos + 2 > size) return false;
  el.tag = der[pos];
  std::size_t len = der[pos + 1];
  std::size_t header = 2;
  // With the high bit set, the low seven bits count the length bytes that follow: 82 01 0A means
  // 266, with a header of 4 bytes. A count of zero, the indefinite form, is not DER and is
  // refused, as are more than four bytes.
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || pos + 2 + n > size) return false;
    len = 0;
    for (std::size_t k = 0; k < n; ++k) len = (len << 8) | der[pos + 2 + k];
    header += n;
  }
  // Written as a subtraction so that a huge length cannot overflow an addition. The earlier checks
  // ensure pos + header <= size, so the right side does not wrap either.
  if (len > size - pos - header) return false;
  el.header = header;
  el.length = len;
  return true;
}

// Writes the shortest form, as DER demands. 100 becomes the single byte 64, and 266 becomes 82 01
// 0A. Lengths must fit in four bytes; the one caller passes no more than the length read_der
// accepted.
void append_der_length(SecretBytes& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<unsigned char>(len));
    return;
  }
  unsigned char bytes[4];
  int n = 0;
  // Collects the bytes lowest first; the loop below writes them out in reverse, because DER wants
  // the highest first.
  for (std::size_t v = len; v != 0; v >>= 8) bytes[n++] = static_cast<unsigned char>(v & 0xff);
  out.push_back(static_cast<unsigned char>(0x80 | n));
  while (n > 0) out.push_back(bytes[--n]);
}

// A version-2 PrivateKeyInfo (RFC 5958, with the public key) rewritten as version 1 without it, the
// form OpenSSL 3.0 reads. Other inputs come back unchanged. The result is a wiped buffer.
SecretBytes pkcs8_as_v1(const SecretBytes& der) {
  const unsigned char* d = der.data();
  const std::size_t n = der.size();
  DerElement outer, version, alg, key;
  // The outer SEQUENCE must span the whole buffer. In this and the other early returns the input
  // is copied as it is, so that OpenSSL judges it and supplies the error text.
  if (!read_der(d, n, 0, outer) || outer.tag != 0x30 || outer.header + outer.length != n) return SecretBytes(der.view());
  std::size_t pos = outer.header;
  // Versions count from zero, so the content byte 1 stands for version 2. A version 1 key holds 0
  // here and leaves unchanged.
  if (!read_der(d, n, pos, version) || version.tag != 0x02 || version.length != 1 || d[pos + 2] != 1) {
    return SecretBytes(der.view());
  }
  pos += version.header + version.length;
  const std::size_t alg_at = pos;
  if (!read_der(d, n, pos, alg) || alg.tag != 0x30) return SecretBytes(der.view());
  pos += alg.header + alg.length;
  if (!read_der(d, n, pos, key) || key.tag != 0x04) return SecretBytes(der.view());
  pos += key.header + key.length;
  std::size_t keep_end = pos;  // algorithm, private key and any attributes are kept
  DerElement extra;
  // Tag A0 marks the optional attributes. They are allowed in version 1 too, so they extend the
  // kept range.
  if (pos < n && read_der(d, n, pos, extra) && extra.tag == 0xa0) {
    pos += extra.header + extra.length;
    keep_end = pos;
  }
  // Tag 81 or A1 marks the public key, which version 1 has no place for. It is stepped over
  // without moving keep_end, and that is what drops it.
  if (pos < n && read_der(d, n, pos, extra) && (extra.tag == 0x81 || extra.tag == 0xa1)) {
    pos += extra.header + extra.length;
  }
  // Anything left over means a layout not covered here, so nothing is rewritten.
  if (pos != n) return SecretBytes(der.view());

  // The new content is a 3-byte version integer plus the kept range. The extra 6 bytes reserved
  // below are the most the outer header can take: one tag, one count byte and four length bytes.
  const std::size_t inner = 3 + (keep_end - alg_at);
  SecretBytes out;
  out.reserve(inner + 6);
  out.push_back(0x30);
  append_der_length(out, inner);
  // The explicit length 3 is needed because the last byte is zero; without it the view would stop
  // after two bytes.
  out.append(std::string_view("\x02\x01\x00", 3));
  out.append(std::string_view(reinterpret_cast<const char*>(d + alg_at), keep_end - alg_at));
  return out;
}

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> decode_key(BlockKind kind, const SecretBytes& der) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  if (kind == BlockKind::Pkcs8Key) {
    // The rewritten copy must outlive `p`, which points into it. OpenSSL moves `p` forward while
    // parsing, so a separate pointer is passed instead of the buffer's own.
    const SecretBytes v1 = pkcs8_as_v1(der);
    const unsigned char* p = v1.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(v1.size())));
    if (!info) return pem_error("the PKCS#8 private key cannot be read: " + ossl::reason());
    key.reset(EVP_PKCS82PKEY(info.get()));
  } else {
    const unsigned char* p = der.data();
    // RSA and EC blocks do not name their algorithm in an outer wrapper, so the type comes from
    // the PEM label.
    key.reset(d2i_PrivateKey(kind == BlockKind::RsaKey ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr, &p,
                             static_cast<long>(der.size())));
  }
  // Catches a null from either branch, including a PKCS#8 wrapper that was readable but held a key
  // OpenSSL could not use.
  if (!key) return pem_error("the private key cannot be read: " + ossl::reason());
  return key;
}

Result<std::shared_ptr<const ClientIdentity>> load_identity(std::string_view pem) {
  auto identity = std::make_shared<ClientIdentity>();
  std::optional<BlockKind> key_kind;
  SecretBytes key_der;  // the last key block wins
  std::size_t cert_count = 0;

  std::optional<std::string> label;  // inside a block when set
  bool in_headers = false;
  bool encrypted = false;
  SecretBytes b64;

  std::size_t start = 0;
  while (start < pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string_view::npos) end = pem.size();
    std::string_view line = pem.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);

    if (!label) {
      constexpr std::string_view kBegin = "-----BEGIN ";
      if (line.substr(0, kBegin.size()) == kBegin) {
        if (line.size() < kBegin.size() + 5 || line.substr(line.size() - 5) != "-----") {
          return pem_error("malformed BEGIN line");
        }
        label = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - 5));
        in_headers = true;
        encrypted = false;
        b64.clear();
      }
      continue;  // text between blocks is explanatory
    }

    constexpr std::string_view kEnd = "-----END ";
    if (line.substr(0, kEnd.size()) == kEnd) {
      if (line != std::string(kEnd) + *label + "-----") {
        return pem_error("the END line does not match BEGIN " + clip_for_display(*label));
      }
      std::optional<std::string> refusal;
      const BlockKind kind = block_kind(*label, refusal);
      if (refusal) return pem_error(*refusal);
      if (encrypted && kind != BlockKind::Skipped) return pem_error("encrypted private keys are not supported");
      SecretBytes der;
      if (!decode_base64(b64.view(), der)) return pem_error("invalid base64 in the " + clip_for_display(*label) + " block");
      b64.clear();
      if (kind == BlockKind::Certificate) {
        ++cert_count;
        const unsigned char* p = der.data();
        std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!cert || p != der.data() + der.size()) {
          return pem_error("certificate " + std::to_string(cert_count) + " cannot be read: " +
                           (cert ? std::string("trailing data") : ossl::reason()));
        }
        identity->chain.push_back(std::move(cert));
      } else if (kind != BlockKind::Skipped) {
        key_kind = kind;
        key_der = std::move(der);
      }
      label.reset();
      continue;
    }

    // Encapsulated headers (RFC 1421) come first and end at a blank line.
    if (in_headers && line.find(':') != std::string_view::npos) {
      if (line.substr(0, 10) == "Proc-Type:" && line.find("ENCRYPTED") != std::string_view::npos) encrypted = true;
      continue;
    }
    in_headers = false;
    for (const char c : line) {
      if (c != ' ' && c != '\t') b64.push_back(static_cast<unsigned char>(c));
    }
  }
  if (label) return pem_error("no END line for BEGIN " + clip_for_display(*label));
  if (identity->chain.empty()) return pem_error("no certificate found");
  if (!key_kind) return pem_error("no private key found");

  auto key = decode_key(*key_kind, key_der);
  if (!key) return std::move(key).error();
  if (X509_check_private_key(identity->chain.front().get(), key->get()) != 1) {
    ERR_clear_error();
    return pem_error("the private key does not belong to the certificate");
  }
  identity->key = std::move(*key);
  return std::shared_ptr<const ClientIdentity>(std::move(identity));
}

}  // namespace

namespace http_detail {
Result<void> check_client_identity(std::string_view pem) {
  auto identity = load_identity(pem);
  if (!identity) return std::move(identity).error();
  return ok();
}
}  // namespace http_detail

// ---- the client ----

namespace http_detail {

// Settings and shared state behind HttpClient. Copying is disabled because the share holds this
// object's address for its lock callbacks and because the destructor frees the share.
struct ClientCore {
  std::string user_agent;
  long timeout_ms = 0;
  bool follow_redirects = false;
  bool cookies = false;
  std::shared_ptr<const ClientIdentity> identity;

  // What the transfers of this client (and no other) share: open connections and, for the plain
  // client, the cookie jar.
  CURLSH* share = nullptr;
  // One mutex for each kind of data curl may share, indexed by curl's own enum value. curl says
  // whether it wants to read or write, but a plain mutex locks exclusively in both cases.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ClientCore() = default;
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  ~ClientCore() {
    // Runs before the members are destroyed, which is needed: curl calls the lock callbacks during
    // the clean-up, and they use the mutexes above.
    if (share != nullptr) curl_share_cleanup(share);
  }
};

}  // namespace http_detail

namespace {

using http_detail::ClientCore;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ClientCore*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<ClientCore*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// Runs for every new TLS connection, after curl's own set-up of the context.
CURLcode prepare_tls(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The system's trusted roots as OpenSSL finds them (SSL_CERT_FILE and SSL_CERT_DIR honoured);
  // curl is told to load none of its own.
  bool ok = SSL_CTX_set_default_verify_paths(ctx) == 1;
  // `user` is null for the plain client, which then gets the trusted roots and no certificate.
  if (const auto* id = static_cast<const ClientIdentity*>(user); ok && id != nullptr) {
    // The certificate goes in before the key because OpenSSL checks a new key against the
    // certificate already present. The chain calls start at index 1, since the leaf is not part of
    // its own chain. The add1 form takes its own reference, so the identity can serve further
    // connections.
    ok = SSL_CTX_use_certificate(ctx, id->chain.front().get()) == 1 && SSL_CTX_clear_chain_certs(ctx) == 1;
    for (std::size_t i = 1; ok && i < id->chain.size(); ++i) {
      ok = SSL_CTX_add1_chain_cert(ctx, id->chain[i].get()) == 1;
    }
    ok = ok && SSL_CTX_use_PrivateKey(ctx, id->key.get()) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    // The returned code tells curl to give up the connection. It depends on whether the client has
    // an identity, not on which step failed.
    return user != nullptr ? CURLE_SSL_CERTPROBLEM : CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}


// A new client core with its share; curl is ready once this succeeds.
Result<std::shared_ptr<ClientCore>> new_core(bool cookies) {
  PELMOR_TRY(curl_ready());
  auto core = std::make_shared<ClientCore>();
  core->cookies = cookies;
  core->share = curl_share_init();
  bool ok = core->share != nullptr &&
            curl_share_setopt(core->share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
            curl_share_setopt(core->share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
            curl_share_setopt(core->share, CURLSHOPT_USERDATA, core.get()) == CURLSHE_OK &&
            curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
  // Only the plain client shares cookies, so what one of its replies sets goes out with its later
  // requests. The mutual-TLS client keeps none.
  if (ok && cookies) ok = curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK;
  if (!ok) return AgentError::http(http_error(HttpError::Kind::Builder, std::nullopt, "the client cannot be set up"));
  return core;
}

}  // namespace

const std::string& HttpClient::user_agent() const { return core_->user_agent; }

// Needs no stored secrets, so it also works before the device is paired. It follows up to
// kMaxRedirects redirects.
Result<HttpClient> build_plain_client() {
  auto core = new_core(true);
  if (!core) return std::move(core).error();
  (*core)->user_agent = std::string(build::kPackageName) + "/" + build::kVersion;
  (*core)->timeout_ms = kPlainTimeoutMs;
  (*core)->follow_redirects = true;
  return HttpClient(std::move(*core));
}

Result<HttpClient> build_plain_client(std::chrono::milliseconds total_timeout) {
  auto client = build_plain_client();
  if (client) client->core_->timeout_ms = static_cast<long>(total_timeout.count());
  return client;
}

// A missing certificate or key means that the device is not paired, which callers can tell apart
// from a store that failed. Redirects are off, so a 3xx reply comes back to the caller as it is.
Result<HttpClient> build_mtls_client(SecretStore& store) {
  auto cert = store.get_secret(SecretSlot::AgentCert);
  if (!cert) return std::move(cert).error();
  if (!cert->has_value()) return AgentError::not_paired();
  auto key = store.get_secret(SecretSlot::AgentCertKey);
  if (!key) return std::move(key).error();
  if (!key->has_value()) return AgentError::not_paired();

  SecretBytes pem;
  pem.reserve((*cert)->size() + 1 + (*key)->size());
  pem.append((*cert)->view());
  // PEM is read by lines. Without this newline the END line of the certificate and the BEGIN line
  // of the key would run together and the parse would fail.
  if ((*cert)->empty() || (*cert)->view().back() != '\n') pem.push_back('\n');
  pem.append((*key)->view());
  // The combined text now holds both secrets, so the separate copies are let go before parsing
  // starts.
  cert->reset();
  key->reset();

  auto identity = load_identity(pem.view());
  if (!identity) return std::move(identity).error();
  auto core = new_core(false);
  if (!core) return std::move(core).error();
  (*core)->user_agent = std::string(build::kPackageName) + "/" + build::kVersion + " (mtls)";
  (*core)->timeout_ms = kMtlsTimeoutMs;
  (*core)->follow_redirects = false;
  (*core)->identity = std::move(*identity);
  return HttpClient(std::move(*core));
}

std::string api_url(std::string_view base, std::string_view path) {
  std::string out(strip_trailing_slashes(base));
  out.append(path);
  return out;
}

std::string url_for_display(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t host = scheme + 3;
  const std::string_view authority = url.substr(host, url.find('/', host) - host);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)).append(url.substr(host + at + 1));
}

// ---- requests ----

namespace {

bool is_header_value(std::string_view s) noexcept {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is the one control character let through. CR and LF are refused, so a value cannot end
    // its line and begin another header. Bytes from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

// The URL as curl will send it, or why it cannot be used.
Result<std::string> parse_url(std::string_view text) {
  // The handle is freed on all return paths, while the strings taken from it below are separate
  // allocations that need curl_free. curl_free accepts null, so a failed lookup needs no special
  // case.
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url) return AgentError::http(http_error(HttpError::Kind::Builder, std::nullopt, "out of memory"));
  const std::string owned(text);
  // c_str() would end at an embedded NUL and curl would see a shorter URL than the caller gave, so
  // such text is refused first.
  if (owned.find('\0') != std::string::npos) {
    return AgentError::http(http_error(HttpError::Kind::Builder, std::nullopt, "relative URL without a base"));
  }
  // The flag lets curl parse schemes it does not support. That way such a URL reaches the scheme
  // test below and gets the clearer message, with the URL attached.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return AgentError::http(http_error(HttpError::Kind::Builder, std::nullopt, curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  char* full = nullptr;
  std::string out;
  bool allowed = false;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    allowed = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
  }
  curl_free(scheme);
  if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
  curl_free(full);
  if (out.empty()) return AgentError::http(http_error(HttpError::Kind::Builder, std::nullopt, "URL cannot be used"));
  if (!allowed) return AgentError::http(http_error(HttpError::Kind::Builder, out, "URL scheme is not allowed"));
  return out;
}

}  // namespace

RequestBuilder::RequestBuilder(HttpClient client, std::string method, std::string url)
    : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {}

// Keeps the first error, since later ones tend to follow from it. Once an error is set, the other
// builder calls change nothing and send_request_blocking returns it without touching the network.
void RequestBuilder::fail(std::string detail) {
  if (!error_) {
    error_ = http_error(HttpError::Kind::Builder, url_.empty() ? std::nullopt : std::optional<std::string>(url_),
                        std::move(detail));
  }
}

// Appends without replacing, so the same name given twice is sent twice. Callers who want a
// default test has_header first, as json_text does.
RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value, bool sensitive) {
  if (error_) return *this;
  if (!is_token(name)) {
    fail("invalid HTTP header name");
  } else if (!is_header_value(value)) {
    fail("failed to parse header value");
  } else {
    headers_.push_back(HttpHeader{std::string(name), std::string(value), sensitive});
  }
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
  if (!error_) body_ = std::move(bytes);
  return *this;
}

RequestBuilder& RequestBuilder::max_body(std::uint64_t bytes) {
  max_body_ = bytes;
  return *this;
}

RequestBuilder& RequestBuilder::cross_origin_redirects() {
  cross_origin_redirects_ = true;
  return *this;
}

bool RequestBuilder::has_header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (iequals(h.name, name)) return true;
  }
  return false;
}

RequestBuilder client_request(const HttpClient& client, std::string_view method, std::string_view url) {
  auto parsed = parse_url(url);
  // A bad URL still gives a builder, with an empty URL and the error stored, so callers can go on
  // chaining and see the failure when sending.
  RequestBuilder request(client, std::string(method), parsed ? std::move(*parsed) : std::string());
  if (!parsed) {
    // The dereference relies on parse_url producing HTTP errors and no other kind.
    request.error_ = *parsed.error().http_error();
  } else if (!is_token(method)) {
    request.fail("invalid HTTP method");
  }
  return request;
}

RequestBuilder client_post(const HttpClient& client, std::string_view url) {
  return client_request(client, "POST", url);
}

// An empty optional means that serialising failed. A Content-Type the caller has already set, in
// any letter case, is left alone.
void RequestBuilder::json_text(std::optional<std::string> text) {
  if (error_) return;
  if (!text) {
    fail("the body cannot be written as JSON");
    return;
  }
  if (!has_header("Content-Type")) header("Content-Type", "application/json");
  body(std::move(*text));
}

RequestBuilder request_json_text(RequestBuilder request, std::optional<std::string> text) {
  request.json_text(std::move(text));
  return request;
}

RequestBuilder request_json_body(RequestBuilder request, const json::Value& value) {
  // A string that is not UTF-8 cannot become JSON text.
  if (!json::all_strings_utf8(value)) return request_json_text(std::move(request), std::nullopt);
  return request_json_text(std::move(request), json::write(value));
}

RequestBuilder with_bearer_token(RequestBuilder request, std::string_view token) {
  std::string value = "Bearer ";
  value.append(token);
  // Marked sensitive, unlike headers added without that flag. A token with a control character
  // fails the value check and turns into the builder's error.
  request.header("Authorization", value, true);
  return request;
}

// Returns the first match. The view points into this response, so it must not be used after the
// response is gone.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// ---- sending ----

namespace {

struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};

// What one exchange (one request, one reply) collects from curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  bool follow = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool block_has_location = false;
  bool final_headers = false;  // the headers of the response we return have all arrived
  bool redirect = false;       // the reply is a redirect this client follows: its body is dropped
  std::uint64_t dropped = 0;   // body bytes of such a reply
  std::uint64_t limit = kApiReplyCap;  // the request's body cap
  std::optional<std::uint64_t> over;   // the length that passed it
  const BodySink* sink = nullptr;      // a streamed body goes here instead of `body`
  std::uint64_t streamed = 0;          // the bytes handed to it
};

std::optional<std::uint64_t> announced_length(const Transfer& t) {
  for (const auto& [name, value] : t.headers) {
    if (!iequals(name, "content-length")) continue;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) return n;
    return std::nullopt;
  }
  return std::nullopt;
}

// At the end of the final response's headers: refuse a body announced past the cap before any of
// it is read, and make room for one that fits.
bool admit_announced_body(Transfer& t) {
  const std::optional<std::uint64_t> length = announced_length(t);
  if (length && *length > t.limit) {
    t.over = *length;
    return false;
  }
  // Room for the whole body at once; pages are only touched as bytes arrive.
  t.body.reserve(static_cast<std::size_t>(length.value_or(t.limit)));
  return true;
}

// The same for a streamed body, which is only read from a 2xx reply and never kept.
bool admit_streamed_body(Transfer& t, long code) {
  if (code < 200 || code > 299) return false;
  const std::optional<std::uint64_t> length = announced_length(t);
  if (length && *length > t.limit) {
    t.over = *length;
    return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.substr(0, 5) == "HTTP/") {
      t->headers.clear();
      t->block_has_location = false;
      t->final_headers = false;
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      const bool redirect = t->follow && code >= 300 && code < 400 && code != 304 && t->block_has_location;
      if (code >= 200) t->redirect = redirect;
      if (code >= 200 && !redirect) {
        t->final_headers = true;
        if (t->sink != nullptr) return admit_streamed_body(*t, code) ? total : 0;
        if (!admit_announced_body(*t)) return 0;
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && !t->final_headers) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (iequals(name, "location")) t->block_has_location = true;
      t->headers.emplace_back(std::string(name), std::string(value));
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return total;
}

// A piece of a streamed body: counted against the cap, then handed on.
std::size_t stream_piece(Transfer& t, const char* data, std::size_t n) {
  if (t.streamed + n > t.limit) {
    t.over = t.streamed + n;
    return 0;
  }
  t.streamed += n;
  return (*t.sink)(std::string_view(data, n)) ? n : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->redirect) {
    // Read past so that the connection can serve the next hop, but never without end.
    t->dropped += n;
    return t->dropped > t->limit ? 0 : n;
  }
  if (t->sink != nullptr) return stream_piece(*t, data, n);
  if (t->body.size() + n > t->limit) {
    t->over = t->body.size() + n;
    return 0;  // curl ends the transfer: nothing past the cap is kept
  }
  try {
    t->body.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

// Collects the first failing curl_easy_setopt.
class Options {
 public:
  explicit Options(CURL* h) : h_(h) {}
  template <class V>
  Options& set(CURLoption option, V value) {
    // After the first failure later options are skipped and its code is kept, so one check after
    // the last option is enough. The value goes to a variadic function with its exact type, hence
    // the L suffixes and casts at the calls.
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(h_, option, value);
    return *this;
  }
  CURLcode result() const { return rc_; }

 private:
  CURL* h_;
  CURLcode rc_ = CURLE_OK;
};

// Scheme, host and port: what a redirect may not change for a request that carries credentials.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// The origin of an http or https URL; none for any other URL.
std::optional<Origin> origin_of(const std::string& text) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(url.get(), which, &value, flags) == CURLUE_OK) out = ascii_lower(value);
    curl_free(value);
    return out;
  };
  Origin origin{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if ((origin.scheme != "http" && origin.scheme != "https") || origin.host.empty()) return std::nullopt;
  return origin;
}

// A password in a body, a token in a header, a client certificate: what must not reach another host.
bool carries_credentials(const RequestBuilder& request, const ClientCore& core) {
  if (core.identity || request.body_bytes()) return true;
  for (const auto& h : request.headers()) {
    if (h.sensitive || iequals(h.name, "Authorization") || iequals(h.name, "Proxy-Authorization") ||
        iequals(h.name, "Cookie")) {
      return true;
    }
  }
  return false;
}

// One request on the wire: the first, or one a redirect leads to.
struct Hop {
  std::string method;
  std::string url;
  const std::string* body = nullptr;  // the request's body, or none
  bool body_dropped = false;          // a redirect turned the request into a GET
  bool own_origin = true;             // at the request's origin: its connections and cookies apply
};

// How one hop ended.
struct HopResult {
  CURLcode rc = CURLE_OK;
  std::string detail;  // curl's words when rc is not CURLE_OK
  long status = 0;
  std::string url;     // the URL that answered
  std::string next;    // where a redirect leads, resolved against `url`
};

HttpError builder_failure(const std::string& url, std::string detail) {
  return http_error(HttpError::Kind::Builder, url, std::move(detail));
}

Result<std::unique_ptr<curl_slist, SlistFree>> header_list_for(const RequestBuilder& request, const Hop& hop) {
  std::unique_ptr<curl_slist, SlistFree> list;
  bool ok = true;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      ok = false;
      return;
    }
    list.release();
    list.reset(grown);
  };
  if (!request.has_header("Accept")) add("Accept: */*");
  for (const auto& h : request.headers()) {
    if (hop.body_dropped && iequals(h.name, "Content-Type")) continue;
    // "Name;" is curl's way of sending a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // curl would add these on its own for bodies; the backend gets only what the request says.
  if (hop.body_dropped || !request.has_header("Content-Type")) add("Content-Type:");
  if (!request.has_header("Expect")) add("Expect:");
  if (!ok) return AgentError::http(builder_failure(hop.url, "out of memory"));
  return list;
}

void set_method(Options& opt, const Hop& hop) {
  static const std::string kEmpty;
  if (hop.method == "GET" && hop.body == nullptr) {
    opt.set(CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD" && hop.body == nullptr) {
    opt.set(CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST") opt.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (hop.method == "POST" || hop.body != nullptr) {
      const std::string& bytes = hop.body != nullptr ? *hop.body : kEmpty;
      opt.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size())).set(CURLOPT_POSTFIELDS, bytes.data());
    }
  }
}

// Sends one hop on a transfer handle of its own; what lasts (connections, cookies) lives in the
// client's share, which a hop away from the request's origin does not use.
Result<HopResult> perform_hop(const ClientCore& core, const RequestBuilder& request, const Hop& hop, long timeout_ms,
                              Transfer& transfer) {
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) return AgentError::http(builder_failure(hop.url, "cannot create a transfer"));
  CURL* easy = handle.get();
  auto headers = header_list_for(request, hop);
  if (!headers) return std::move(headers).error();
  transfer.easy = easy;
  char error_text[CURL_ERROR_SIZE] = {};

  Options opt(easy);
  opt.set(CURLOPT_URL, hop.url.c_str())
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_ERRORBUFFER, error_text)
      .set(CURLOPT_PROTOCOLS_STR, kProtocols)
      .set(CURLOPT_USERAGENT, core.user_agent.c_str())
      .set(CURLOPT_TIMEOUT_MS, timeout_ms)
      .set(CURLOPT_HTTPHEADER, headers->get())
      .set(CURLOPT_HEADERFUNCTION, on_header)
      .set(CURLOPT_HEADERDATA, &transfer)
      .set(CURLOPT_WRITEFUNCTION, on_body)
      .set(CURLOPT_WRITEDATA, &transfer)
      // The roots come from prepare_tls, not from a CA file of curl's own.
      .set(CURLOPT_CAINFO, static_cast<const char*>(nullptr))
      .set(CURLOPT_CAPATH, static_cast<const char*>(nullptr))
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_SSL_CTX_FUNCTION, prepare_tls)
      .set(CURLOPT_SSL_CTX_DATA, const_cast<ClientIdentity*>(core.identity.get()))
      // Redirects are followed hop by hop here, each judged before it is sent.
      .set(CURLOPT_FOLLOWLOCATION, 0L);
  if (hop.own_origin) {
    opt.set(CURLOPT_SHARE, core.share);
    // The cookie engine, with no file to read: the jar starts empty and lives in the share.
    if (core.cookies) opt.set(CURLOPT_COOKIEFILE, "");
  }
  if (const StreamLimits* streamed = request.stream_limits()) {
    // A long body on a slow link: bounded by making the connection and by stalls, not in total.
    const StreamLimits& limits = *streamed;
    opt.set(CURLOPT_TIMEOUT_MS, 0L)
        .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()))
        .set(CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_sec)
        .set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_window.count()));
  }
  set_method(opt, hop);
  if (opt.result() != CURLE_OK) return AgentError::http(builder_failure(hop.url, curl_easy_strerror(opt.result())));

  HopResult result;
  result.rc = curl_easy_perform(easy);
  char* text = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &text);
  result.url = text != nullptr ? text : hop.url;
  if (result.rc != CURLE_OK) {
    result.detail = curl_easy_strerror(result.rc);
    if (error_text[0] != '\0') result.detail += std::string(": ") + error_text;
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  text = nullptr;
  if (transfer.redirect && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &text) == CURLE_OK && text != nullptr) {
    result.next = text;
  }
  return result;
}

// What a request may do when redirected.
struct RedirectRule {
  std::optional<Origin> origin;  // the request's own
  bool cross_origin = false;     // may go to another https origin (nothing to leak)
};

// The hop a redirect leads to, or why it is not taken. Nothing is sent before this says yes.
Result<Hop> next_hop(const RedirectRule& rule, const Hop& from, const HopResult& reply) {
  auto refused = [&](const char* why) {
    return AgentError::http(http_error(HttpError::Kind::Redirect, reply.url, why));
  };
  const std::optional<Origin> to = reply.next.empty() ? std::nullopt : origin_of(reply.next);
  if (!to) return refused("the redirect leads to a URL that is not http or https");
  const std::optional<Origin> here = origin_of(reply.url);
  if (here && here->scheme == "https" && to->scheme == "http") return refused("a redirect from https to http");
  const bool own_origin = rule.origin && *to == *rule.origin;
  if (!own_origin && !rule.cross_origin) return refused("a redirect to another origin");
  if (!own_origin && to->scheme != "https") return refused("a redirect to another origin over http");

  Hop next{from.method, reply.next, from.body, from.body_dropped, own_origin};
  // As browsers do: 303 turns anything but HEAD into a GET, 301 and 302 turn a POST into one; 307
  // and 308 keep the method and the body (only within the origin, see above, when there is one).
  const bool to_get = (reply.status == 303 && from.method != "HEAD") ||
                      ((reply.status == 301 || reply.status == 302) && from.method == "POST");
  if (to_get) {
    next.method = "GET";
    next.body_dropped = next.body_dropped || next.body != nullptr;
    next.body = nullptr;
  }
  return next;
}

long remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<long>(1, static_cast<long>(left.count()));
}

}  // namespace

Result<Response> send_request_blocking(RequestBuilder request) {
  if (request.error_) return AgentError::http(*request.error_);
  const std::shared_ptr<ClientCore> core = request.client_.core_;

  // One time-out for the whole exchange, redirects included.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(core->timeout_ms);
  const RedirectRule rule{origin_of(request.url_),
                          request.cross_origin_redirects_ && !carries_credentials(request, *core)};
  Hop hop{request.method_, request.url_, request.body_ ? &*request.body_ : nullptr};
  Transfer transfer;
  HopResult result;
  for (long redirects = 0;; ++redirects) {
    transfer = Transfer{};
    transfer.follow = core->follow_redirects;
    transfer.limit = request.max_body_;
    if (request.stream_) transfer.sink = &request.stream_->sink;
    auto performed = perform_hop(*core, request, hop, remaining_ms(deadline), transfer);
    if (!performed) return std::move(performed).error();
    result = std::move(*performed);
    if (!transfer.redirect) break;
    if (redirects == kMaxRedirects) {
      return AgentError::http(http_error(HttpError::Kind::Redirect, result.url, "too many redirects"));
    }
    auto next = next_hop(rule, hop, result);
    if (!next) return std::move(next).error();
    hop = std::move(*next);
  }

  if (result.rc != CURLE_OK && !transfer.final_headers) {
    return AgentError::http(http_error(HttpError::Kind::Request, std::move(result.url), std::move(result.detail)));
  }
  Response reply;
  reply.status_ = static_cast<std::uint16_t>(result.status);
  reply.url_ = result.url;
  reply.headers_ = std::move(transfer.headers);
  reply.body_ = std::move(transfer.body);
  reply.over_limit_ = transfer.over;
  if (result.rc != CURLE_OK) {
    reply.body_error_ = http_error(HttpError::Kind::Body, std::move(result.url), std::move(result.detail));
  }
  return reply;
}

Result<Response> send_request_streaming(RequestBuilder request, BodySink sink, StreamLimits limits) {
  request.stream_ = std::make_shared<RequestBuilder::Streaming>(RequestBuilder::Streaming{std::move(sink), limits});
  return send_request_blocking(std::move(request));
}

boost::asio::awaitable<Result<Response>> send_request(RequestBuilder request) {
  // curl blocks for the whole exchange (at most the client's time-out): keep it off the workers.
  auto transfer = [request = std::move(request)]() mutable { return send_request_blocking(std::move(request)); };
  Result<Response> reply = co_await rt::spawn_blocking(std::move(transfer));
  co_return reply;
}

// Takes the response apart, so it can be called once. A body that broke off is an error here, even
// if its first part arrived.
Result<std::string> read_body_bytes(Response&& reply) {
  if (reply.body_error_) return AgentError::http(std::move(*reply.body_error_));
  return std::move(reply.body_);
}

namespace {
// Said before a byte of the body is parsed.
AgentError reply_too_large() { return AgentError::internal("reply too large"); }
}  // namespace

Result<std::string> http_detail::api_reply_body(Response&& reply) {
  if (reply.over_limit_) return reply_too_large();
  return read_body_bytes(std::move(reply));
}

Result<void> check_api_status(Result<Response> sent) {
  if (!sent) return std::move(sent).error();
  if (sent->is_success()) return ok();
  if (sent->body_over_limit()) return reply_too_large();
  const std::uint16_t status = sent->status();
  auto body = read_body_bytes(std::move(*sent));
  return AgentError::backend(status, body ? clip_for_display(*body) : std::string());
}

AgentError http_detail::rejected(std::uint16_t status, std::string_view body) {
  auto err = json::read<ApiErr>(body);
  // Not an ApiErr for whatever reason (not JSON, another shape, an empty body): the text itself.
  return AgentError::backend(status, clip_for_display(err ? std::string_view(err->error.message) : body));
}

// ---- backend calls ----

boost::asio::awaitable<Result<EnrollResponse>> enroll_device(HttpClient client, AgentConfig config,
                                                             EnrollRequest request) {
  RequestBuilder post = client_post(client, api_url(config.api_base_url, "/api/devices/enroll"));
  // body() sets no Content-Type, so it is given by hand here; the other calls get it from
  // request_json_body.
  post.header("Content-Type", "application/json").body(json::write(request));
  Result<Response> sent = co_await send_request(std::move(post));
  co_return decode_api_reply<EnrollResponse>(std::move(sent));
}

boost::asio::awaitable<Result<PendingConsentResponse>> fetch_pending_consent(HttpClient client, AgentConfig config,
                                                                             std::string device_id) {
  const json::Value body = json::sorted_object({{"deviceId", json::Value::string(std::move(device_id))}});
  RequestBuilder post =
      request_json_body(client_post(client, api_url(config.api_base_url, "/api/agent/sessions/pending-consent")), body);
  Result<Response> sent = co_await send_request(std::move(post));
  co_return decode_api_reply<PendingConsentResponse>(std::move(sent));
}

boost::asio::awaitable<Result<void>> send_consent_answer(HttpClient client, AgentConfig config, std::string device_id,
                                                         std::string session_id, bool accept) {
  const json::Value body = json::sorted_object({{"accept", json::Value::boolean(accept)},
                                                {"deviceId", json::Value::string(std::move(device_id))},
                                                {"sessionId", json::Value::string(std::move(session_id))}});
  RequestBuilder post =
      request_json_body(client_post(client, api_url(config.api_base_url, "/api/agent/sessions/consent")), body);
  Result<Response> sent = co_await send_request(std::move(post));
  co_return check_api_status(std::move(sent));
}

boost::asio::awaitable<Result<void>> send_unattended_password(HttpClient client, AgentConfig config,
                                                              std::string device_id,
                                                              std::optional<std::string> password) {
  const json::Value body = json::sorted_object(
      {{"deviceId", json::Value::string(std::move(device_id))},
       {"password", password ? json::Value::string(std::move(*password)) : json::Value()}});
  RequestBuilder post =
      request_json_body(client_post(client, api_url(config.api_base_url, "/api/agent/devices/unattended-password")), body);
  Result<Response> sent = co_await send_request(std::move(post));
  co_return check_api_status(std::move(sent));
}

}  // namespace pelmor
