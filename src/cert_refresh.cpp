/*
 * Decides whether the stored client certificate is close enough to expiry and, if so, replaces it
 * together with a new key. maybe_rotate_cert reads the device id and certificate, gets the expiry
 * from certificate_not_after and lets rotation_check judge it against the caller's clock. When
 * renewal is due it makes a key and a signing request, posts the request and stores the returned
 * certificate with the key. The credential lock is held from the first read to the last write, and
 * the store is not written until a decoded reply is in hand.
 */
#include "cert_refresh.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <utility>

#include "heartbeat.hpp"
#include "logging/log.hpp"
#include "state.hpp"
#include "text.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::cert_refresh";
constexpr std::int64_t kSecsPerDay = 86'400;

// Owns the three buffers PEM_read_bio allocates, so each return path frees them. They start null,
// which OPENSSL_free accepts, so a failed read needs no special handling.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date (valid for every year an X.509 time can hold).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // January and February count as months 10 and 11 of the previous year. With the year starting in
  // March, the leap day comes last and does not shift the day numbers of other months.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 2000-03-01 the era is 5 and doe is 0, giving 730485 - 719468 = 11017.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

RotationCheck rotation_check(std::int64_t not_after, std::int64_t now) noexcept {
  RotationCheck c;
  c.remaining = not_after - now;
  c.days_remaining = c.remaining / kSecsPerDay;  // C++ division truncates toward zero
  // With 2678399 seconds left this is true and days_remaining is 30; with 2678400 it is false and
  // the days are 31. An expired certificate has a negative remainder and is due as well.
  c.due = c.remaining <= kRotationThresholdSecs - 1;
  return c;
}

Result<std::int64_t> certificate_not_after(std::string_view pem_bytes) {
  if (!is_valid_utf8(pem_bytes)) return AgentError::certificate("cert PEM not UTF-8: " + utf8_error(pem_bytes));
  ossl::Ptr<BIO> bio(BIO_new_mem_buf(pem_bytes.data(), static_cast<int>(pem_bytes.size())));
  if (!bio) return AgentError::certificate("parse PEM: " + ossl::reason());
  // Drops errors that earlier calls left in this thread's OpenSSL queue, so they are not mixed
  // with those of this parse.
  ERR_clear_error();
  PemBlock block;
  if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) {
    return AgentError::certificate("parse PEM: " + ossl::reason());
  }
  // d2i_X509 advances the pointer it is given, so it gets a copy; block.data must keep the address
  // that has to be freed.
  const unsigned char* der = block.data;
  ossl::Ptr<X509> cert(d2i_X509(nullptr, &der, block.length));
  if (!cert) return AgentError::certificate("parse X.509: " + ossl::reason());
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return AgentError::certificate("invalid not_after: " + ossl::reason());
  }
  // The tm fields count years from 1900 and months from 0. They are UTC, so the seconds are
  // computed here without a conversion that depends on the local time zone.
  const std::int64_t days = days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                            static_cast<unsigned>(tm.tm_mday));
  return days * kSecsPerDay + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

Result<std::string> build_rotation_csr(const CertificateKey& key, std::string_view device_id) {
  return certificate_request_pem(key, device_id, device_id);
}

rt::awaitable<Result<bool>> maybe_rotate_cert(std::shared_ptr<SecretStore> store, AgentConfig config,
                                              HttpClient client, std::int64_t now_unix) {
  // One credential writer at a time, from reading the pair to storing the new one: an enrolment or a
  // pairing running meanwhile must not end up with its certificate beside this rotation's key.
  rt::AsyncLock::Guard held = co_await credential_lock().lock();

  rt::awaitable<Result<std::optional<std::string>>> reading = read_device_id(store);
  Result<std::optional<std::string>> device_id = co_await std::move(reading);
  if (!device_id) co_return std::move(device_id).error();
  if (!device_id->has_value()) co_return AgentError::not_paired();
  // The lambda holds its own shared_ptr, which keeps the store alive while the blocking pool uses
  // it.
  auto read_cert = [store] { return store->get_secret(SecretSlot::AgentCert); };
  Result<std::optional<SecretBytes>> cert = co_await rt::spawn_blocking(std::move(read_cert));
  if (!cert) co_return std::move(cert).error();
  if (!cert->has_value()) co_return AgentError::not_paired();

  Result<std::int64_t> not_after = certificate_not_after((*cert)->view());
  if (!not_after) co_return std::move(not_after).error();
  const RotationCheck check = rotation_check(*not_after, now_unix);
  if (!check.due) co_return false;

  const std::string& id = **device_id;
  log::info(kTarget, "cert refresh threshold reached; rotating",
            {log::num("days_remaining", check.days_remaining), log::text("device_id", id)});
  Result<CertificateKey> key = CertificateKey::generate();
  if (!key) co_return std::move(key).error();
  Result<std::string> csr = build_rotation_csr(*key, id);
  if (!csr) co_return std::move(csr).error();

  RequestBuilder post = client_post(client, api_url(config.api_base_url, "/api/agent/cert/refresh"));
  post.header("Content-Type", "application/json").body(json::write(CertRefreshRequest{id, std::move(*csr)}));
  Result<Response> sent = co_await send_request(std::move(post));
  Result<CertRefreshResponse> reply = decode_api_reply<CertRefreshResponse>(std::move(sent));
  if (!reply) co_return std::move(reply).error();

  const SecretBytes key_pem = key->private_key_pem();
  // Capturing by reference works because reply, key_pem and store live in the coroutine frame,
  // which waits below until the write has finished.
  auto write = [&] { return store_client_identity(*store, reply->agent_certificate_pem, key_pem.view()); };
  Result<void> stored = co_await rt::spawn_blocking(std::move(write));
  if (!stored) co_return std::move(stored).error();
  log::info(kTarget, "cert rotated successfully",
            {log::text("expires_at", reply->expires_at), log::text("fingerprint", reply->agent_certificate_fingerprint)});
  co_return true;
}

}  // namespace pelmor
