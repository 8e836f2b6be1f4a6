/*
 * Answers requests for the application's own pages from assets embedded in the program. For each
 * request the registered handler checks the origin, draws a new nonce, and has serve_app_path
 * decompress the asset, put the nonce into the body and build a policy naming the same nonce;
 * finish then hands the result to WebKit. Body and header must carry the same nonce, or the page's
 * styles are blocked. Failures become plain-text 404 or 500 responses.
 */
#include "shell/scheme.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <webkit2/webkit2.h>

#include <array>

#include "shell/invoke_key.hpp"
#include "text.hpp"

namespace pelmor::shell {

namespace {

// The search resumes after the inserted value, so a value that contains the token is not expanded
// again. The token must not be empty: an empty one matches at every position and the loop would
// not end.
std::string replace_all(std::string text, std::string_view token, std::string_view value) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
  return text;
}

PageResponse error_response(int status, std::string reason) {
  PageResponse r;
  r.status = status;
  r.reason = reason;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(reason);
  return r;
}

}  // namespace

std::string app_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(path);
}

bool is_app_url(std::string_view uri) {
  return uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() && uri[kAppOrigin.size()] == '/';
}

// Splits the policy at semicolons, adds the sources and joins it again, dropping empty pieces.
// With base "script-src 'self';", one hash H and nonce N the result is "script-src 'self' H;
// style-src 'nonce-N'".
std::string extend_csp(std::string_view base, const std::vector<std::string>& script_hashes, std::string_view nonce) {
  std::vector<std::string> directives;
  // "<=" together with end + 1 lets the last piece, which has no semicolon after it, be read
  // before the loop stops.
  for (std::size_t start = 0; start <= base.size();) {
    const std::size_t end = std::min(base.find(';', start), base.size());
    const std::string_view d = trim_blanks(base.substr(start, end - start));
    if (!d.empty()) directives.emplace_back(d);
    start = end + 1;
  }
  const auto extend = [&](std::string_view name, const std::vector<std::string>& sources) {
    if (sources.empty()) return;
    for (auto& d : directives) {
      // The trailing space keeps "script-src" from matching "script-src-elem". Only the first
      // directive of a name is extended, which is also the one browsers honour when a name is
      // repeated.
      if (d == name || d.starts_with(std::string(name) + " ")) {
        for (const auto& s : sources) d += " " + s;
        return;
      }
    }
    std::string d(name);
    for (const auto& s : sources) d += " " + s;
    directives.push_back(std::move(d));
  };
  extend("script-src", script_hashes);
  if (!nonce.empty()) extend("style-src", {"'nonce-" + std::string(nonce) + "'"});
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t size) {
  std::string out(size, '\0');
  // On entry this is the room in the buffer, on return the bytes written. Both a longer and a
  // shorter result than the recorded size count as failure.
  std::size_t decoded = size;
  if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size) {
    return AgentError::internal("embedded asset does not decompress");
  }
  return out;
}

Result<std::string> make_style_nonce() {
  std::array<std::uint8_t, 16> raw{};
  PELMOR_TRY(os_random(raw));
  // Base64 turns 16 bytes into 4 * ((16 + 2) / 3) = 24 characters; the extra one is for the
  // terminating NUL that EVP_EncodeBlock writes. The resize below cuts it off again.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

PageResponse serve_app_path(const Context& ctx, std::string_view path, std::string_view nonce) {
  // The key keeps its leading slash, and the same key looks up both the asset and the page's
  // script hashes.
  const std::string key = path.empty() || path == "/" ? "/index.html" : std::string(path);
  const EmbeddedAsset* asset = ctx.asset(key);
  if (asset == nullptr) return error_response(404, "Not Found");
  auto page = brotli_decompress(asset->brotli, asset->size);
  if (!page) return error_response(500, "Internal Server Error");

  // A copy, since the page's own hashes are appended and the context is shared by all requests.
  std::vector<std::string> hashes = ctx.global_script_hashes;
  if (const auto it = ctx.page_script_hashes.find(key); it != ctx.page_script_hashes.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  PageResponse r;
  r.content_type = key.ends_with(".html") ? "text/html; charset=utf-8" : "application/octet-stream";
  r.body = replace_all(std::move(page).value(), kStyleNoncePlaceholder, nonce);
  // no-store matters because the nonce is in the body: a cached copy would bring back an old one.
  r.headers = {{"Content-Security-Policy", extend_csp(ctx.csp, hashes, nonce)},
               {"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"}};
  return r;
}

namespace {

void finish(WebKitURISchemeRequest* request, PageResponse r) {
  // GBytes does not copy the body here, so the string moves to the heap and is deleted by the free
  // function when the last reference goes. The stream holds its own reference, which is why bytes
  // can be released before the response is sent.
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_app_scheme(WebKitWebContext* web_context, const Context& ctx) {
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        // The context arrives as a bare pointer with no destroy function, so WebKit never frees
        // it.
        const auto& context = *static_cast<const Context*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // The scheme handler also receives other hosts under the same scheme; those get a 404
        // before a nonce is drawn.
        if (!is_app_url(uri ? uri : "")) {
          finish(request, error_response(404, "Not Found"));
          return;
        }
        auto nonce = make_style_nonce();
        if (!nonce) {
          finish(request, error_response(500, "Internal Server Error"));
          return;
        }
        finish(request, serve_app_path(context, path ? path : "/", *nonce));
      },
      const_cast<Context*>(&ctx), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Secure: the page may use the clipboard. Local: remote pages cannot load or link to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, std::string(kAppScheme).c_str());
}

}  // namespace pelmor::shell
