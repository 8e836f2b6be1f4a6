// download_update and install_update against the test backend: the check request, the download's
// size and digest rules, private and atomic staging in a TMPDIR of the test's own, and the hand-over
// to a recording fake opener found on PATH.
#include <gtest/gtest.h>
#include <openssl/evp.h>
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
      {"/files/setup.bin?sig=a%2Fb", "setup.bin?sig=a%2Fb", updater::sha256_hex(body)},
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
  EXPECT_EQ(staged_names(), (std::set<std::string>{"setup-0.3.0.bin", "setup.bin?sig=a%2Fb", "pelmor-update.bin"}))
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
  // Exactly the cap, announced: accepted, staged in full.
  backend().route("GET", path, {{"size", kCap}, {"fill", 0x5a}}, 1);
  offer(url, sha256_of_fill(kCap, 0x5a));
  const shell::Answer exact = download();
  ASSERT_TRUE(exact.ok) << exact.json;
  EXPECT_EQ(fs::file_size(staging() / "big.bin"), kCap);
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

  // Another user's folder: refused, untouched.
  if (geteuid() != 0) GTEST_SKIP() << "making a folder of another owner needs root";
  fs::create_directory(staging());
  fs::permissions(staging(), fs::perms(0777));
  ASSERT_EQ(chown(staging().c_str(), 65534, 65534), 0);
  EXPECT_EQ(failure(download()), "internal: create staging dir: " + staging().string() + " is owned by another user");
  EXPECT_EQ(mode_of(staging()), 0777u);
  EXPECT_TRUE(fs::is_empty(staging()));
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
