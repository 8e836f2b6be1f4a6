// download_update and install_update against the test backend: the check request, the download's
// size, digest and time rules, private and atomic staging in a TMPDIR of the test's own, and the
// hand-over to a recording fake opener found on PATH.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "update_check.hpp"
#include "runtime/runtime.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/backend_suite.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_backend.hpp"
#include "updater/download.hpp"

namespace pelmor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScratchDir;
using testing::TestBackend;

constexpr const char* kCheckPath = "/api/agent/update-check";
constexpr std::uint64_t kCap = updater::kInstallerSizeCap;
using namespace std::chrono_literals;

// Transfer bounds short enough for a test: connected within 1 s, stalled below 1 KiB/s for 2 s.
constexpr StreamLimits kShortLimits{1s, 1024, 2s};

// The process's peak resident memory so far, in bytes.
std::uint64_t peak_rss() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// A 127.0.0.1 port that takes connections into its backlog and never answers on them.
class MuteListener {
 public:
  MuteListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~MuteListener() { close(fd_); }
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;
  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  int fd_;
  int port_ = 0;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The digest of `size` bytes of `fill`, as the backend's generated bodies hold them.
std::string sha256_of_fill(std::uint64_t size, unsigned char fill) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const std::string piece(1 << 20, static_cast<char>(fill));
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    EVP_DigestUpdate(ctx, piece.data(), n);
    left -= n;
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

using testing::ScopedEnv;

json with(json object, const std::string& key, json value) {
  object[key] = std::move(value);
  return object;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class UpdateTest : public testing::BackendSuite {
 protected:
  void SetUp() override {
    BackendSuite::SetUp();
    tmp_.emplace("pelmor-update-test");
    setenv("TMPDIR", tmp_->path().c_str(), 1);
    setenv("PELMOR_API_BASE_URL", backend().url("").c_str(), 1);
    unsetenv("PELMOR_UPDATE_CHANNEL");
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    tmp_.reset();
  }

  fs::path staging() const { return fs::path(tmp_->path()) / "pelmor-updates"; }

  // The check answers with an update of this URL and digest.
  void offer(const std::string& url, const std::string& digest, bool mandatory = false) {
    backend().route("GET", kCheckPath,
                    {{"json",
                      {{"success", true},
                       {"data",
                        {{"hasUpdate", true},
                         {"latestVersion", "0.3.0"},
                         {"downloadUrl", url},
                         {"checksumSha256", digest},
                         {"isMandatory", mandatory},
                         {"releaseNotes", "notes"}}}}}});
  }

  shell::Answer download() { return to_answer(testing::run(runtime_, download_update())); }
  Result<std::optional<StagedUpdate>> download_within(StreamLimits limits) {
    return testing::run(runtime_, check_and_stage_update(limits));
  }
  shell::Answer install(const std::string& path) { return to_answer(testing::run(runtime_, install_update(path))); }

  static std::string failure(const shell::Answer& a) {
    EXPECT_FALSE(a.ok) << a.json;
    return a.ok ? std::string() : json::parse(a.json).get<std::string>();
  }

  // Every entry of the staging folder (none when it does not exist).
  std::set<std::string> staged_names() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(staging(), ec)) names.insert(e.path().filename().string());
    return names;
  }

  int downloads_of(const std::string& path) {
    int n = 0;
    for (const auto& e : backend().log()) n += e["path"] == path ? 1 : 0;
    return n;
  }

  std::optional<ScratchDir> tmp_;
  rt::Runtime runtime_{2};
};

TEST_F(UpdateTest, CheckRequestCarriesPlatformChannelAndVersion) {
  struct Case {
    const char* channel;  // null: unset
    std::string query;
  } cases[] = {
      {nullptr, "platform=linux&channel=stable&current=0.2.8"},
      {"", "platform=linux&channel=&current=0.2.8"},
      {"beta", "platform=linux&channel=beta&current=0.2.8"},
      {"beta&platform=windows", "platform=linux&channel=beta%26platform%3Dwindows&current=0.2.8"},
  };
  backend().route("GET", kCheckPath, {{"json", {{"success", true}, {"data", {{"hasUpdate", false}, {"isMandatory", false}}}}}});
  setenv("PELMOR_API_BASE_URL", (backend().url("") + "//").c_str(), 1);
  for (const auto& c : cases) {
    if (c.channel) {
      setenv("PELMOR_UPDATE_CHANNEL", c.channel, 1);
    } else {
      unsetenv("PELMOR_UPDATE_CHANNEL");
    }
    const shell::Answer a = download();
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
    const json entry = backend().last_request(kCheckPath);
    EXPECT_EQ(entry["method"], "GET");
    EXPECT_EQ(entry["url"], std::string(kCheckPath) + "?" + c.query);
    EXPECT_EQ(entry["body"], "");
    EXPECT_EQ(TestBackend::header_of(entry, "User-Agent"), "pelmor-agent/0.2.8");
  }
  EXPECT_EQ(backend().log().size(), std::size(cases)) << "no download without an update";
}

TEST_F(UpdateTest, NoUsableUpdateAnswersNullWithoutDownloading) {
  const std::string url = backend().url("/files/setup.bin");
  const json with_update = {{"hasUpdate", true}, {"latestVersion", "0.3.0"}, {"downloadUrl", url},
                            {"checksumSha256", std::string(64, 'a')}, {"isMandatory", false}};
  struct Case {
    const char* what;
    json data;
  } cases[] = {
      {"no update", {{"hasUpdate", false}, {"latestVersion", "0.3.0"}, {"downloadUrl", url},
                     {"checksumSha256", std::string(64, 'a')}, {"isMandatory", true}}},
      {"no checksum", with(with_update, "checksumSha256", nullptr)},
      {"no version", with(with_update, "latestVersion", nullptr)},
      {"no url", [&] { json d = with_update; d.erase("downloadUrl"); return d; }()},
  };
  backend().route("GET", "/files/setup.bin", {{"body", "installer"}});
  for (const auto& c : cases) {
    backend().route("GET", kCheckPath, {{"json", {{"success", true}, {"data", c.data}}}}, 1);
    const shell::Answer a = download();
    EXPECT_TRUE(a.ok) << c.what << ": " << a.json;
    EXPECT_EQ(a.json, "null") << c.what;
  }
  EXPECT_EQ(downloads_of("/files/setup.bin"), 0);
  EXPECT_TRUE(staged_names().empty());
}

TEST_F(UpdateTest, CheckFailuresGiveTheirTexts) {
  struct Case {
    json reply;
    std::string prefix;
  } cases[] = {
      {{{"json", {{"success", true}, {"data", {{"hasUpdate", false}}}}}}, "json error: missing field `isMandatory`"},
      {{{"status", 503}, {"json", {{"success", false}, {"error", {{"code", "down"}, {"message", "maintenance"}}}}}},
       "backend rejected request (503): maintenance"},
  };
  for (const auto& c : cases) {
    backend().route("GET", kCheckPath, c.reply, 1);
    const std::string text = failure(download());
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
  }
  setenv("PELMOR_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(TestBackend::unused_port())).c_str(), 1);
  const std::string text = failure(download());
  EXPECT_TRUE(text.starts_with("http error: error sending request for url (")) << text;
}

TEST_F(UpdateTest, StagesTheVerifiedInstallerPrivately) {
  const std::string body = "#!/bin/sh\necho installing\n";
  struct Case {
    std::string url_path;
    std::string file;
    std::string digest;
  } cases[] = {
      {"/files/setup-0.3.0.bin", "setup-0.3.0.bin", upper(updater::sha256_hex(body))},
      {"/files/signed.bin?sig=a%2Fb#part", "signed.bin", updater::sha256_hex(body)},
      {"/files/", "pelmor-update.bin", updater::sha256_hex(body)},
  };
  for (const auto& c : cases) {
    backend().route("GET", c.url_path.substr(0, c.url_path.find('?')), {{"body", body}}, 1);
    offer(backend().url(c.url_path), c.digest, true);
    const shell::Answer a = download();
    ASSERT_TRUE(a.ok) << a.json;
    const fs::path staged = staging() / c.file;
    EXPECT_EQ(a.json,
              nlohmann::ordered_json({{"version", "0.3.0"}, {"path", staged.string()}, {"isMandatory", true}}).dump());
    EXPECT_EQ(read_file(staged), body);
    EXPECT_EQ(mode_of(staged) & 077, 0u) << "nobody else may read or swap the installer";
    EXPECT_EQ(mode_of(staging()), 0700u);
  }
  EXPECT_EQ(staged_names(), (std::set<std::string>{"setup-0.3.0.bin", "signed.bin", "pelmor-update.bin"}))
      << "no temporary file is left behind";

  // A later download of the same name replaces the file.
  backend().route("GET", "/files/setup-0.3.0.bin", {{"body", "v2"}}, 1);
  offer(backend().url("/files/setup-0.3.0.bin"), updater::sha256_hex("v2"));
  ASSERT_TRUE(download().ok);
  EXPECT_EQ(read_file(staging() / "setup-0.3.0.bin"), "v2");
}

TEST_F(UpdateTest, FailedDownloadsLeaveNoFile) {
  const std::string body = "installer bytes";
  const std::string good = updater::sha256_hex(body);
  const std::string wrong = updater::sha256_hex("something else");
  struct Case {
    const char* what;
    json reply;  // for /files/setup.bin, or null when the URL is not the backend's
    std::string url;
    std::string digest;
    std::string text;
  } cases[] = {
      {"wrong digest", {{"body", body}}, backend().url("/files/setup.bin"), wrong,
       "internal: installer sha256 mismatch: sha256 mismatch (expected " + wrong + ", got " + good + ")"},
      {"digest with a newline", {{"body", body}}, backend().url("/files/setup.bin"), good + "\n",
       "internal: installer sha256 mismatch: sha256 mismatch (expected " + good + "\n, got " + good + ")"},
      {"cut-off body", {{"body", body}, {"cutOff", true}}, backend().url("/files/setup.bin"), good,
       "http error: request or response body error for url (" + backend().url("/files/setup.bin") + ")"},
      {"404", {{"status", 404}, {"body", body}}, backend().url("/files/setup.bin"), good,
       "backend rejected request (404): update download failed: " + backend().url("/files/setup.bin")},
      {"file URL", nullptr, "file:///etc/hostname", good, "http error: builder error for url (file:///etc/hostname)"},
  };
  for (const auto& c : cases) {
    if (!c.reply.is_null()) backend().route("GET", "/files/setup.bin", c.reply, 1);
    offer(c.url, c.digest);
    EXPECT_EQ(failure(download()), c.text) << c.what;
    EXPECT_TRUE(staged_names().empty()) << c.what;
  }
}

TEST_F(UpdateTest, SizeCapHoldsWhileReceiving) {
  const std::string path = "/files/big.bin";
  const std::string url = backend().url(path);
  const std::string too_large = "internal: installer too large (314572801 bytes)";
  // Exactly the cap, announced: accepted, staged in full, streamed to the file rather than kept.
  backend().route("GET", path, {{"size", kCap}, {"fill", 0x5a}}, 1);
  offer(url, sha256_of_fill(kCap, 0x5a));
  const std::uint64_t peak_before = peak_rss();
  const shell::Answer exact = download();
  ASSERT_TRUE(exact.ok) << exact.json;
  EXPECT_EQ(fs::file_size(staging() / "big.bin"), kCap);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine of freed blocks alone is of that size
  EXPECT_LT(peak_rss() - peak_before, kCap / 3) << "the installer is not held in memory";
#else
  (void)peak_before;
#endif
  fs::remove(staging() / "big.bin");

  struct Case {
    const char* what;
    json reply;
    std::string text;
  } cases[] = {
      {"one byte more, announced", {{"size", kCap + 1}}, too_large},
      {"one byte more, chunked", {{"size", kCap + 1}, {"chunked", true}}, too_large},
      // The connection stays open after the headers: only a refusal before reading ends it quickly,
      // and the text carries the announced length.
      {"a terabyte announced", {{"announceLength", 1000000000000ULL}}, "internal: installer too large (1000000000000 bytes)"},
      {"an error body past the cap", {{"status", 500}, {"announceLength", 1000000000000ULL}},
       "backend rejected request (500): update download failed: " + url},
  };
  for (const auto& c : cases) {
    backend().route("GET", path, c.reply, 1);
    offer(url, sha256_of_fill(kCap + 1, 0x61));
    EXPECT_EQ(failure(download()), c.text) << c.what;
    EXPECT_TRUE(staged_names().empty()) << c.what;
  }
}

TEST_F(UpdateTest, StagingFolderMustBeOurs) {
  const std::string body = "installer";
  backend().route("GET", "/files/setup.bin", {{"body", body}});
  offer(backend().url("/files/setup.bin"), updater::sha256_hex(body));

  // A symbolic link in place of the folder: nothing is written through it.
  const fs::path elsewhere = fs::path(tmp_->path()) / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, staging());
  EXPECT_EQ(failure(download()), "internal: create staging dir: " + staging().string() + " is a symbolic link");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(staging());

  // A file in place of the folder.
  write_file(staging(), "not a folder");
  EXPECT_EQ(failure(download()), "internal: create staging dir: Not a directory (os error 20)");
  EXPECT_EQ(read_file(staging()), "not a folder");
  fs::remove(staging());

  // Our own folder, too open: tightened, then used.
  fs::create_directory(staging());
  fs::permissions(staging(), fs::perms(0755));
  ASSERT_TRUE(download().ok);
  EXPECT_EQ(mode_of(staging()), 0700u);
  fs::remove_all(staging());

  // A TMPDIR that does not exist yet: made, with the staging folder private inside it.
  const fs::path fresh = fs::path(tmp_->path()) / "not" / "yet";
  setenv("TMPDIR", fresh.c_str(), 1);
  ASSERT_TRUE(download().ok);
  EXPECT_EQ(mode_of(fresh / "pelmor-updates"), 0700u);
  EXPECT_EQ(read_file(fresh / "pelmor-updates" / "setup.bin"), body);
  setenv("TMPDIR", tmp_->path().c_str(), 1);
}

// Whatever another user puts at the shared name first, the download stages in a private folder of
// ours and leaves theirs alone; only when every private name is taken too does it give up.
TEST_F(UpdateTest, AnotherUsersFolderCannotBlockStaging) {
  if (geteuid() != 0) GTEST_SKIP() << "making a folder of another owner needs root";
  const std::string body = "installer";
  backend().route("GET", "/files/setup.bin", {{"body", body}});
  offer(backend().url("/files/setup.bin"), updater::sha256_hex(body));
  const fs::path beside = fs::path(tmp_->path()) / ("pelmor-updates-" + std::to_string(geteuid()));
  const fs::path runtime_dir = fs::path(tmp_->path()) / "run";
  fs::create_directory(runtime_dir);
  fs::permissions(runtime_dir, fs::perms(0700));
  const ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime_dir.c_str());
  const fs::path theirs = fs::path(tmp_->path()) / "theirs";
  fs::create_directory(theirs);

  enum class Held { Folder, Link };
  struct Case {
    const char* what;
    std::vector<fs::path> held;
    Held as;
    fs::path used;
  } cases[] = {
      {"their folder at the shared name", {staging()}, Held::Folder, beside},
      {"their link at the shared name", {staging()}, Held::Link, beside},
      {"their folders at both names in TMPDIR", {staging(), beside}, Held::Folder, runtime_dir / "pelmor-updates"},
  };
  auto hold = [&](const std::vector<fs::path>& names, Held as) {
    for (const auto& name : names) {
      if (as == Held::Link) {
        fs::create_directory_symlink(theirs, name);
      } else {
        fs::create_directory(name);
        fs::permissions(name, fs::perms(0777));
      }
      ASSERT_EQ(lchown(name.c_str(), 65534, 65534), 0);
    }
  };
  for (const auto& c : cases) {
    for (const auto& dir : {staging(), beside, runtime_dir / "pelmor-updates"}) fs::remove_all(dir);
    hold(c.held, c.as);
    const shell::Answer a = download();
    ASSERT_TRUE(a.ok) << c.what << ": " << a.json;
    EXPECT_EQ(json::parse(a.json)["path"], (c.used / "setup.bin").string()) << c.what;
    EXPECT_EQ(read_file(c.used / "setup.bin"), body) << c.what;
    EXPECT_EQ(mode_of(c.used), 0700u) << c.what;
    for (const auto& name : c.held) {
      if (c.as == Held::Link) {
        EXPECT_TRUE(fs::is_symlink(name)) << c.what;
      } else {
        EXPECT_EQ(mode_of(name), 0777u) << c.what;
        EXPECT_TRUE(fs::is_empty(name)) << c.what;
      }
    }
    EXPECT_TRUE(fs::is_empty(theirs)) << c.what;
  }

  // Every private name taken as well: refused with the shared folder's reason, nothing written.
  unsetenv("XDG_RUNTIME_DIR");
  for (const auto& dir : {staging(), beside, runtime_dir / "pelmor-updates"}) fs::remove_all(dir);
  hold({staging(), beside}, Held::Folder);
  EXPECT_EQ(failure(download()), "internal: create staging dir: " + staging().string() + " is owned by another user");
  EXPECT_TRUE(fs::is_empty(staging()));
  EXPECT_TRUE(fs::is_empty(beside));
}

// The installer link may carry credentials in its query (a signed file link): neither the staged
// name, nor the log, nor any failure text shows them.
TEST_F(UpdateTest, QueryStaysOutOfNamesAndTexts) {
  const std::string body = "installer";
  const std::string query = "?X-Amz-Credential=AKIA-SECRET&X-Amz-Signature=5ec2e7";
  testing::LogCapture logs("info");
  backend().route("GET", "/files/pelmor-1.0.bin", {{"body", body}}, 1);
  offer(backend().url("/files/pelmor-1.0.bin" + query + "#part"), updater::sha256_hex(body));
  const shell::Answer a = download();
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(json::parse(a.json)["path"], (staging() / "pelmor-1.0.bin").string());
  EXPECT_EQ(staged_names(), std::set<std::string>{"pelmor-1.0.bin"});
  const auto staged_lines = logs.lines_with("update installer staged");
  ASSERT_EQ(staged_lines.size(), 1u) << logs.text();
  EXPECT_EQ(staged_lines[0].find("X-Amz"), std::string::npos) << staged_lines[0];

  const std::string file = backend().url("/files/x.bin");
  const std::string refused = "https://127.0.0.1:" + std::to_string(TestBackend::unused_port()) + "/files/x.bin";
  const std::string with_password = "https://agent:hunter2@" + backend().origin().substr(8) + "/files/x.bin";
  struct Case {
    const char* what;
    json reply;  // for /files/x.bin
    std::string url;
    std::string text;
  } cases[] = {
      {"404", {{"status", 404}}, file + query, "backend rejected request (404): update download failed: " + file},
      {"cut-off body", {{"body", body}, {"cutOff", true}}, file + query + "#part",
       "http error: request or response body error for url (" + file + ")"},
      {"redirected to a signed link that breaks off", {{"body", body}, {"cutOff", true}},
       backend().url("/files/go"), "http error: request or response body error for url (" + file + ")"},
      {"refused connection", nullptr, refused + query, "http error: error sending request for url (" + refused + ")"},
      {"user and password in the link", {{"status", 404}}, with_password + query,
       "backend rejected request (404): update download failed: " + file},
  };
  backend().route("GET", "/files/go", {{"location", "/files/x.bin" + query}});
  for (const auto& c : cases) {
    if (!c.reply.is_null()) backend().route("GET", "/files/x.bin", c.reply, 1);
    offer(c.url, updater::sha256_hex(body));
    EXPECT_EQ(failure(download()), c.text) << c.what;
  }
}

// A slow but steady link finishes: the transfer outlasts its connect time-out and stall window, and
// a total time-out of the client does not apply to a streamed body.
TEST_F(UpdateTest, ThrottledDownloadCompletes) {
  // 192 KiB at 64 KiB/s: three seconds.
  constexpr std::uint64_t kSize = 192 << 10;
  backend().route("GET", "/files/slow.bin", {{"size", kSize}, {"rate", 64 << 10}, {"fill", 0x33}}, 1);
  offer(backend().url("/files/slow.bin"), sha256_of_fill(kSize, 0x33));
  const auto start = std::chrono::steady_clock::now();
  const Result<std::optional<StagedUpdate>> staged = download_within(kShortLimits);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(staged) << staged.error().display();
  ASSERT_TRUE(staged->has_value());
  EXPECT_EQ(fs::file_size((*staged)->path), kSize);
  EXPECT_GE(took, 2500ms) << "the body came at the throttled rate";

  // A client whose requests must end within a second: a kept body is cut at that second, a streamed
  // one of two seconds arrives whole.
  constexpr std::uint64_t kHalf = 128 << 10;
  const std::string url = backend().url("/files/slow.bin");
  backend().route("GET", "/files/slow.bin", {{"size", kHalf}, {"rate", 64 << 10}});
  auto client = build_plain_client(1s);
  ASSERT_TRUE(client);
  std::uint64_t received = 0;
  auto streamed = send_request_streaming(
      client_request(*client, "GET", url), [&received](std::string_view piece) {
        received += piece.size();
        return true;
      },
      kShortLimits);
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_EQ(streamed->status(), 200);
  auto streamed_body = read_body_bytes(std::move(*streamed));
  EXPECT_TRUE(streamed_body) << streamed_body.error().display();
  EXPECT_EQ(received, kHalf);

  auto kept = send_request_blocking(client_request(*client, "GET", url));
  const Result<std::string> kept_body = kept ? read_body_bytes(std::move(*kept)) : Result<std::string>(kept.error());
  ASSERT_FALSE(kept_body) << "the client's total time-out holds for a kept body";
  EXPECT_NE(kept_body.error().http_error(), nullptr) << kept_body.error().display();
}

// A transfer that stops, or goes on below the minimum speed, fails once the stall window has passed;
// a connection that never completes fails at the connect time-out. Nothing is left on disk.
TEST_F(UpdateTest, StalledDownloadFailsAtTheStallLimit) {
  const MuteListener mute;
  const std::string file = backend().url("/files/stuck.bin");
  struct Case {
    const char* what;
    json reply;  // for /files/stuck.bin, or null when the URL is not the backend's
    std::string url;
    std::chrono::milliseconds bound;
    std::string text;
  } cases[] = {
      {"stops sending", {{"body", "the first bytes"}, {"stall", "body"}}, file, 2s,
       "http error: request or response body error for url (" + file + ")"},
      {"trickles below the minimum", {{"size", 1 << 20}, {"rate", 200}}, file, 2s,
       "http error: request or response body error for url (" + file + ")"},
      {"never completes the handshake", nullptr, mute.url("/files/stuck.bin"), 1s,
       "http error: error sending request for url (" + mute.url("/files/stuck.bin") + ")"},
  };
  for (const auto& c : cases) {
    if (!c.reply.is_null()) backend().route("GET", "/files/stuck.bin", c.reply, 1);
    offer(c.url, std::string(64, 'a'));
    const auto start = std::chrono::steady_clock::now();
    const Result<std::optional<StagedUpdate>> staged = download_within(kShortLimits);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error().display(), c.text) << c.what;
    EXPECT_GE(took, c.bound * 9 / 10) << c.what;
    EXPECT_LT(took, c.bound + 10s) << c.what;
    EXPECT_TRUE(staged_names().empty()) << c.what;
  }
}

TEST_F(UpdateTest, SymlinkAtTheFileNameLeavesItsTargetAlone) {
  const std::string body = "the new installer";
  backend().route("GET", "/files/setup.bin", {{"body", body}});
  offer(backend().url("/files/setup.bin"), updater::sha256_hex(body));
  const fs::path victim = fs::path(tmp_->path()) / "victim";
  write_file(victim, "precious");
  fs::create_directory(staging());
  fs::permissions(staging(), fs::perms(0700));
  fs::create_symlink(victim, staging() / "setup.bin");

  ASSERT_TRUE(download().ok);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(staging() / "setup.bin"));
  EXPECT_EQ(read_file(staging() / "setup.bin"), body);
}

// A fake default opener first on PATH, recording every path it is given.
class InstallTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    bin_ = fs::path(tmp_->path()) / "bin";
    record_ = fs::path(tmp_->path()) / "opened";
    fs::create_directory(bin_);
    write_file(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record_.string() + "'\n");
    fs::permissions(bin_ / "xdg-open", fs::perms(0755));
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    UpdateTest::TearDown();
  }

  // The staged path of a freshly downloaded installer.
  std::string stage(const std::string& body) {
    backend().route("GET", "/files/setup.bin", {{"body", body}}, 1);
    offer(backend().url("/files/setup.bin"), updater::sha256_hex(body));
    const shell::Answer a = download();
    EXPECT_TRUE(a.ok) << a.json;
    return a.ok ? json::parse(a.json)["path"].get<std::string>() : std::string();
  }

  // What the fake opener recorded, once it has run (it is started, not awaited).
  std::string opened(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!fs::exists(record_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the line is written at once
    return read_file(record_);
  }

  fs::path bin_, record_;
  std::string old_path_;
};

TEST_F(InstallTest, OpensTheVerifiedInstaller) {
  const std::string path = stage("installer v1");
  ASSERT_EQ(mode_of(path) & 0111, 0u);
  const shell::Answer a = install(path);
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(mode_of(path), 0755u);
  EXPECT_EQ(opened(), path + "\n");

  // Permission bits are set exactly, not added to; the content is what counts.
  fs::permissions(path, fs::perms(0777));
  fs::remove(record_);
  EXPECT_TRUE(install(path).ok);
  EXPECT_EQ(mode_of(path), 0755u);
  EXPECT_EQ(opened(), path + "\n");
}

TEST_F(InstallTest, MissingOpenerFailsWithItsText) {
  const std::string path = stage("installer v1");
  setenv("PATH", (fs::path(tmp_->path()) / "empty").c_str(), 1);
  EXPECT_EQ(failure(install(path)), "could not launch installer: No such file or directory (os error 2)");
  EXPECT_EQ(mode_of(path), 0755u) << "the verified file is made executable before the opener is tried";
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(InstallTest, RefusesWhatWasNotVerified) {
  const std::string path = stage("installer v1");
  const fs::path outside = fs::path(tmp_->path()) / "setup.bin";
  write_file(outside, "installer v1");
  fs::permissions(outside, fs::perms(0600));
  EXPECT_EQ(failure(install(outside.string())),
            "could not launch installer: " + outside.string() + " is not an update staged by this agent");
  EXPECT_EQ(mode_of(outside), 0600u);
  EXPECT_EQ(failure(install("")), "could not launch installer:  is not an update staged by this agent");

  // Changed after staging.
  write_file(path, "installer v1 with something appended");
  fs::permissions(path, fs::perms(0600));
  EXPECT_EQ(failure(install(path)), "could not launch installer: " + path + " has changed since it was verified");
  EXPECT_EQ(mode_of(path), 0600u);

  // Swapped for a symbolic link to a file of the same content.
  fs::remove(path);
  fs::create_symlink(outside, path);
  EXPECT_EQ(failure(install(path)), "could not launch installer: " + path + " is a symbolic link");
  EXPECT_EQ(mode_of(outside), 0600u);

  // Gone.
  fs::remove(path);
  EXPECT_EQ(failure(install(path)), "could not launch installer: No such file or directory (os error 2)");

  EXPECT_FALSE(fs::exists(record_)) << read_file(record_);
}

}  // namespace
}  // namespace pelmor
