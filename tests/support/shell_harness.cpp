/*
 * Lets one test thread drive web views and wait for them: waiting means iterating the default GLib
 * main context, which also delivers script results and the local server's socket callbacks. Page
 * loads and script calls therefore rest on the same pumping loop, and nothing asynchronous
 * advances while a test blocks elsewhere. The remaining helpers build contexts from test pages and
 * redirect process-wide state, namely environment variables, standard output and PATH.
 */
#include "support/shell_harness.hpp"

#include <brotli/encode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace pelmor::test {

void prepare_test_environment() {
  // Static, so the folders last until the process exits; a second call reuses them, and its mkdir
  // calls then fail harmlessly.
  static const testing::ScratchDir scratch("pelmor-shell-test");
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const std::string path = scratch / name;
    // Mode 0700 matters for XDG_RUNTIME_DIR, which must be accessible to its owner only.
    mkdir(path.c_str(), 0700);
    setenv(name, path.c_str(), 1);
  }
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
}

std::string script_hash_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // A SHA-256 digest is 32 bytes, which becomes 44 base64 characters plus the terminating NUL that
  // EVP_EncodeBlock writes, so 64 is enough. The returned count leaves out the NUL.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  // Goes in as the buffer's capacity and comes back as the compressed length, to which the buffer
  // is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
    throw std::runtime_error("brotli failed");
  }
  out.resize(size);
  return out;
}

}  // namespace

std::string inline_script(const std::string& html) {
  const auto open = html.find("<script>");
  const auto close = html.find("</script>");
  if (open == std::string::npos || close == std::string::npos) return {};
  // The 8 is the length of "<script>". For "<script>a()</script>" the tags are at 0 and 11, so 3
  // characters from position 8 give "a()". A script tag with attributes does not match, and a page
  // without the plain tag gives an empty string.
  return html.substr(open + 8, close - open - 8);
}

std::string page_html(std::string_view style, std::string_view body, std::string_view script) {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>test</title>";
  html += "<style nonce=\"__PELMOR_STYLE_NONCE__\">" + std::string(style) + "</style></head><body>";
  // The script comes after the body so that it can find the body's elements as it runs. The style
  // and body should not contain a plain "<script>" themselves, since inline_script takes the first
  // one.
  html += std::string(body) + "<script>" + std::string(script) + "</script></body></html>";
  return html;
}

shell::Context context_with_pages(const std::vector<TestPage>& pages) {
  // A deque leaves existing elements in place when it grows at the end, so assets made earlier
  // keep pointing at valid bytes. The keys below are held the same way.
  static std::deque<std::vector<std::uint8_t>> storage;  // the assets' bytes outlive every context
  // Starting from the generated context keeps its other settings; only the assets and script
  // hashes are replaced.
  auto ctx = shell::generated_context(shell::embedded_assets());
  if (!ctx) throw std::runtime_error(ctx.error().display());
  shell::Context out = std::move(ctx).value();
  out.assets.clear();
  out.page_script_hashes.clear();
  for (const auto& page : pages) {
    storage.push_back(compress(page.html));
    static std::deque<std::string> keys;
    keys.push_back(page.key);
    out.assets.push_back(shell::EmbeddedAsset{keys.back(), storage.back(), page.html.size()});
    // Giving a hashed_script that differs from the page's own script yields a policy hash that
    // does not match it, for testing that such a script is blocked.
    const std::string hashed = page.hashed_script.empty() ? inline_script(page.html) : page.hashed_script;
    out.page_script_hashes[page.key] = {script_hash_source(hashed)};
  }
  return out;
}

std::string screen_monitors_json() {
  GdkRectangle r{};
  // Needs an open default display. A screen of 1280 by 720 gives "width":1280,"height":720 in the
  // text.
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &r);
  return R"([{"index":0,"name":"X11 root","width":)" + std::to_string(r.width) + R"(,"height":)" +
         std::to_string(r.height) + R"(,"isPrimary":true}])";
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // timeout. It may itself pump, as wait_loaded does; the deadline is looked at only between its
  // calls, so the wait can run past the timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, so a condition that no event announces is still tested again;
    // the 2 ms sleep keeps an idle loop from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  // The extra second lets the condition, not the timeout, end the wait: 200 ms runs with a limit
  // of 1200 ms.
  pump_until([&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
}

JsResult run_js(WebKitWebView* view, const std::string& body) {
  // Shared with the callback, which may still come after a timeout.
  struct State {
    bool done = false;
    JsResult result;
  };
  // The callback owns this heap-held reference and the waiter owns `mine`. Whichever finishes last
  // frees the state, so a late answer never writes into a dead stack frame.
  auto* state = new std::shared_ptr<State>(std::make_shared<State>());
  const std::shared_ptr<State> mine = *state;
  // The text is a function body, so it must use `return` to hand back a value; a returned promise
  // is awaited.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        auto* held = static_cast<std::shared_ptr<State>*>(p);
        State& s = **held;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          s.result.error = error ? error->message : "unknown error";
          if (error) g_error_free(error);
        } else {
          // Undefined has no JSON form, so it is reported as "null", as is a value for which the
          // conversion gives no text.
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          s.result.ok = true;
          s.result.json = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        }
        // Set after the result is complete, because it is what ends the wait.
        s.done = true;
        delete held;
      },
      state);
  if (!pump_until([&] { return mine->done; })) return JsResult{false, "", "timed out"};
  return mine->result;
}

bool wait_loaded(WebKitWebView* view, std::string_view prefix) {
  return pump_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    // The address is checked before any script runs, so the previous page is not asked by mistake.
    if (uri == nullptr || !std::string_view(uri).starts_with(prefix) || webkit_web_view_is_loading(view)) return false;
    const JsResult r = run_js(view, "return document.readyState");
    // The result is JSON, so the string carries its quotes. A failed call counts as not loaded yet
    // and is tried again.
    return r.ok && r.json == "\"complete\"";
  });
}

StdoutCapture::StdoutCapture() {
  char path[] = "/tmp/pelmor-stdout-XXXXXX";
  const int fd = mkstemp(path);
  path_ = path;
  // Flushes text buffered earlier to the real output, so it does not end up in the capture.
  // Redirecting the descriptor also catches output that bypasses stdio.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

std::string StdoutCapture::text() {
  // The first call ends the capture: it flushes what is still buffered into the file and puts the
  // old descriptor back. Later calls only read the file again.
  if (!restored_) {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    restored_ = true;
  }
  std::ifstream in(path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

StdoutCapture::~StdoutCapture() {
  // Called for its side effect, restoring standard output when the test never asked for the text.
  text();
  unlink(path_.c_str());
}

namespace {
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer p);
}

struct LocalHttpServer::Impl {
  GSocketService* service = nullptr;
  std::uint16_t port = 0;
  std::string body;
  LocalHttpServer* owner = nullptr;
  // Being nested in LocalHttpServer, this type may reach the private paths_, which the free
  // callback functions cannot.
  void record(std::string path) { owner->paths_.push_back(std::move(path)); }
};

namespace {
// One connection: read the request head without blocking the main thread (the browser may open a
// connection early and send nothing on it), then answer.
struct Exchange {
  // One heap object per connection, holding its own reference to it. It must stay in place while a
  // read is pending, since the read fills `buf`; on_read deletes it when the exchange ends.
  LocalHttpServer::Impl* impl;
  GSocketConnection* connection;
  std::string request;
  char buf[4096];
};

void read_more(Exchange* x);

void on_read(GObject* stream, GAsyncResult* res, gpointer p) {
  auto* x = static_cast<Exchange*>(p);
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), res, nullptr);
  if (n > 0) x->request.append(x->buf, static_cast<std::size_t>(n));
  // A head may arrive in several pieces, so reading goes on until its closing blank line. End of
  // stream or an error skips the reply and goes straight to the cleanup.
  if (n > 0 && x->request.find("\r\n\r\n") == std::string::npos) {
    read_more(x);
    return;
  }
  if (n > 0) {
    const auto sp1 = x->request.find(' '), sp2 = x->request.find(' ', sp1 + 1);
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, giving "/a?b" with its query. Recording
    // comes before the reply, so a test that sees the page load also finds its path.
    if (sp1 != std::string::npos && sp2 != std::string::npos) x->impl->record(x->request.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              std::to_string(x->impl->body.size()) + "\r\nConnection: close\r\n\r\n" + x->impl->body;
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(x->connection));
    g_output_stream_write_all(out, reply.data(), reply.size(), nullptr, nullptr, nullptr);
  }
  g_io_stream_close(G_IO_STREAM(x->connection), nullptr, nullptr);
  g_object_unref(x->connection);
  delete x;
}

void read_more(Exchange* x) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(x->connection));
  g_input_stream_read_async(in, x->buf, sizeof x->buf, G_PRIORITY_DEFAULT, nullptr, on_read, x);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer p) {
  // The service drops its own reference after this handler returns, so the exchange takes one for
  // the asynchronous read.
  read_more(new Exchange{static_cast<LocalHttpServer::Impl*>(p), G_SOCKET_CONNECTION(g_object_ref(connection)), {}, {}});
  return TRUE;
}
}  // namespace

LocalHttpServer::LocalHttpServer(std::string body) : impl_(new Impl) {
  impl_->body = std::move(body);
  impl_->owner = this;
  impl_->service = g_socket_service_new();
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system pick a free port; `bound` receives the real address, from which the
  // port is read below.
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* bound = nullptr;
  g_socket_listener_add_address(G_SOCKET_LISTENER(impl_->service), address, G_SOCKET_TYPE_STREAM,
                                G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr);
  impl_->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(address);
  g_object_unref(loopback);
  g_signal_connect(impl_->service, "incoming", G_CALLBACK(on_incoming), impl_);
  g_socket_service_start(impl_->service);
}

LocalHttpServer::~LocalHttpServer() {
  g_socket_service_stop(impl_->service);
  g_socket_listener_close(G_SOCKET_LISTENER(impl_->service));
  g_object_unref(impl_->service);
  delete impl_;
}

std::string LocalHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// `log_` is built from `dir_`, so `dir_` must stay declared first in the class.
RecordingOpener::RecordingOpener() : dir_("pelmor-opener"), log_(dir_ / "calls") {
  const std::string script = dir_ / "xdg-open";
  // "$*" joins the arguments with spaces and each run appends a line: `xdg-open a b` logs "a b".
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // can be run.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_ << "'\n";
  chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  setenv("PATH", (dir_.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

std::vector<std::string> RecordingOpener::calls() const {
  // Before the first call there is no log file, and the result is empty. The opener runs as a
  // separate process, so a call appears only once its script has written the line.
  std::ifstream in(log_);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace pelmor::test
