#pragma once
// The shell's own URI scheme: serves the embedded page, decompressed, with its
// Content-Security-Policy extended by the script hashes and a fresh style nonce per load.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"
#include "shell/context.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace pelmor::shell {

inline constexpr std::string_view kAppScheme = "pelmor";
inline constexpr std::string_view kAppOrigin = "pelmor://localhost";
inline constexpr std::string_view kStyleNoncePlaceholder = "__PELMOR_STYLE_NONCE__";

// The address of an application path such as "index.html".
std::string app_url(std::string_view path);

// Whether `uri` is a page the application serves itself.
bool is_app_url(std::string_view uri);

struct PageResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The policy with the hashes added to script-src and the nonce to style-src (directives that are
// missing are appended).
std::string extend_csp(std::string_view base, const std::vector<std::string>& script_hashes, std::string_view nonce);

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t size);

// A nonce for one load: 16 random bytes in base64.
Result<std::string> make_style_nonce();

// What the scheme answers for `path` (the request path, "/" meaning the index page).
PageResponse serve_app_path(const Context& ctx, std::string_view path, std::string_view nonce);

// Registers the scheme on `web_context`; `ctx` must outlive it.
void register_app_scheme(WebKitWebContext* web_context, const Context& ctx);

}  // namespace pelmor::shell
