// Build-time tool: turns web/index.html and the 32x32 icon into generated C++.
//
//   pelmor-embed --page index.html --icon 32x32.png --site ORIGIN --api ORIGIN --out embedded.cpp
//
// It fills in the two deployment origins, checks that the page has exactly one inline script,
// hashes that script for the Content-Security-Policy, compresses the page with brotli and converts
// the icon to 32x32 RGBA. Any problem ends with a message and a non-zero status, failing the build.

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kSiteToken = "__PELMOR_SITE__";
constexpr std::string_view kApiToken = "__PELMOR_API__";
constexpr std::string_view kNonceToken = "__PELMOR_STYLE_NONCE__";
constexpr int kIconSide = 32;

struct Failure {
  std::string text;
};

[[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string without_trailing_slashes(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string replace_all(std::string text, std::string_view token, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(token, at)) != std::string::npos) {
    text.replace(at, token.size(), value);
    at += value.size();
  }
  return text;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Position of the next opening tag named `name` (case-insensitive) at or after `from`, skipping
// HTML comments; npos when there is none.
std::size_t find_tag(const std::string& page, const std::string& lowered, std::string_view name, std::size_t from) {
  const std::string open = "<" + std::string(name);
  std::size_t at = from;
  while (at < page.size()) {
    const std::size_t tag = lowered.find(open, at);
    const std::size_t comment = lowered.find("<!--", at);
    if (tag == std::string::npos) return std::string::npos;
    if (comment != std::string::npos && comment < tag) {
      const std::size_t end = lowered.find("-->", comment + 4);
      if (end == std::string::npos) return std::string::npos;
      at = end + 3;
      continue;
    }
    const char next = tag + open.size() < page.size() ? lowered[tag + open.size()] : '\0';
    if (next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next))) return tag;
    at = tag + open.size();
  }
  return std::string::npos;
}

struct Element {
  std::string open_tag;  // "<script ...>"
  std::string text;      // between the opening and the closing tag
};

std::vector<Element> elements(const std::string& page, std::string_view name) {
  const std::string lowered = lower(page);
  const std::string close = "</" + std::string(name);
  std::vector<Element> out;
  std::size_t at = 0;
  while ((at = find_tag(page, lowered, name, at)) != std::string::npos) {
    const std::size_t open_end = page.find('>', at);
    if (open_end == std::string::npos) fail("unterminated <" + std::string(name) + "> tag");
    const std::size_t close_at = lowered.find(close, open_end + 1);
    if (close_at == std::string::npos) fail("<" + std::string(name) + "> without its closing tag");
    out.push_back({page.substr(at, open_end + 1 - at), page.substr(open_end + 1, close_at - open_end - 1)});
    at = close_at + close.size();
  }
  return out;
}

bool has_attribute(const std::string& open_tag, std::string_view attribute) {
  const std::string lowered = lower(open_tag);
  for (std::size_t at = lowered.find(attribute); at != std::string::npos; at = lowered.find(attribute, at + 1)) {
    const char before = at > 0 ? lowered[at - 1] : ' ';
    const char after = at + attribute.size() < lowered.size() ? lowered[at + attribute.size()] : '>';
    if (std::isspace(static_cast<unsigned char>(before)) &&
        (after == '=' || after == '>' || after == '/' || std::isspace(static_cast<unsigned char>(after)))) {
      return true;
    }
  }
  return false;
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string script_hash(const std::string& script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::vector<unsigned char> brotli(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::vector<unsigned char> icon_rgba(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pixbuf == nullptr) {
    std::string text = "cannot load icon " + path + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    fail(text);
  }
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  if (width != kIconSide || height != kIconSide || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    g_object_unref(pixbuf);
    fail("icon " + path + " must be a 32x32 image with 8-bit channels");
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::vector<unsigned char> out;
  out.reserve(kIconSide * kIconSide * 4);
  for (int y = 0; y < kIconSide; ++y) out.insert(out.end(), pixels + y * stride, pixels + y * stride + kIconSide * 4);
  g_object_unref(rgba);
  return out;
}

void write_bytes(std::ostringstream& out, std::string_view name, const std::vector<unsigned char>& bytes) {
  out << "alignas(16) const std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << "\n};\n";
}

// A C++ string literal holding `text` exactly.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Options {
  std::string page, icon, site, api, out;
};

Options parse(int argc, char** argv) {
  std::map<std::string, std::string*> known;
  Options o;
  known["--page"] = &o.page;
  known["--icon"] = &o.icon;
  known["--site"] = &o.site;
  known["--api"] = &o.api;
  known["--out"] = &o.out;
  for (int i = 1; i < argc; ++i) {
    const auto it = known.find(argv[i]);
    if (it == known.end() || i + 1 >= argc) fail(std::string("bad argument ") + argv[i]);
    *it->second = argv[++i];
  }
  for (const auto& [name, value] : known) {
    if (value->empty()) fail("missing " + name);
  }
  return o;
}

std::string generate(const Options& o) {
  std::string page = read_file(o.page);
  page = replace_all(std::move(page), kSiteToken, without_trailing_slashes(o.site));
  page = replace_all(std::move(page), kApiToken, without_trailing_slashes(o.api));

  const auto scripts = elements(page, "script");
  if (scripts.size() != 1) {
    fail(o.page + ": the page must hold exactly one inline script, found " + std::to_string(scripts.size()) +
         " script elements");
  }
  if (has_attribute(scripts[0].open_tag, "src")) fail(o.page + ": the script element must be inline (no src)");
  if (scripts[0].text.find(kNonceToken) != std::string::npos) {
    fail(o.page + ": the style nonce placeholder must not appear inside the script");
  }
  for (const auto& style : elements(page, "style")) {
    if (style.open_tag.find(kNonceToken) == std::string::npos) {
      fail(o.page + ": every style element must carry nonce=\"" + std::string(kNonceToken) + "\"");
    }
  }

  const std::string hash = script_hash(scripts[0].text);
  const auto compressed = brotli(page);
  const auto icon = icon_rgba(o.icon);

  std::ostringstream out;
  out << "// Generated by tools/embed_page.cpp from the page and icon. Do not edit.\n"
      << "#include \"shell/embedded.hpp\"\n\n"
      << "namespace pelmor::shell {\nnamespace {\n\n";
  write_bytes(out, "kIndexHtml", compressed);
  write_bytes(out, "kIcon", icon);
  out << "\nconst EmbeddedAsset kAssets[] = {{\"/index.html\", kIndexHtml, " << page.size() << "}};\n"
      << "const std::string_view kIndexHashes[] = {" << literal(hash) << "};\n"
      << "const PageScriptHashes kPageHashes[] = {{\"/index.html\", kIndexHashes}};\n\n"
      << "}  // namespace\n\n"
      << "EmbeddedAssets embedded_assets() { return {kAssets, {}, kPageHashes}; }\n\n"
      << "std::span<const std::uint8_t> embedded_icon_rgba() { return kIcon; }\n\n"
      << "}  // namespace pelmor::shell\n";
  return out.str();
}

void write_if_changed(const std::string& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == text) return;
  }
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot rename " + tmp + " to " + path);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    write_if_changed(o.out, generate(o));
    return 0;
  } catch (const Failure& f) {
    std::fprintf(stderr, "pelmor-embed: %s\n", f.text.c_str());
    return 1;
  }
}
