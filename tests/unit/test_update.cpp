// The update path's pure rules: the digest comparison, the staged file's name and folder, URLs in
// names and texts, the channel in the check URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "config.hpp"
#include "support/scoped_env.hpp"
#include "update_check.hpp"
#include "updater/download.hpp"

namespace pelmor {
namespace {

// SHA-256 of "abc".
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The body is the same "abc" in each case and only the expected text varies. Nothing is trimmed or
// stripped: a trailing newline, a leading space or a "sha256:" prefix turns the right digest into
// a mismatch. An empty expected digest is a mismatch too, not a request to skip the check.
TEST(UpdateDigest, ComparisonIgnoresHexCaseOnly) {
  std::string upper = kAbc;
  // std::toupper is defined only for EOF and unsigned char values, hence the inner cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string expected;
    bool matches;
  } cases[] = {
      {kAbc, true},
      {upper, true},
      {std::string(kAbc) + "\n", false},
      {" " + std::string(kAbc), false},
      {"sha256:" + std::string(kAbc), false},
      {std::string(kAbc).substr(0, 63), false},
      {"", false},
      {std::string(64, '0'), false},
  };
  for (const auto& c : cases) {
    // An empty optional means the digests agree; a value describes the mismatch.
    const auto mismatch = updater::verify_installer_sha256("abc", c.expected);
    EXPECT_EQ(!mismatch.has_value(), c.matches) << c.expected;
    if (mismatch) {
      // The expected text is reported as it was supplied, while the computed digest is always
      // compared here in lowercase.
      EXPECT_EQ(mismatch->mismatch.expected, c.expected);
      EXPECT_EQ(mismatch->mismatch.got, kAbc);
    }
  }
  const auto m = updater::verify_installer_sha256("abc", "ABC");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->display(), std::string("sha256 mismatch (expected ABC, got ") + kAbc + ")");
  EXPECT_EQ(updater::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

using testing::ScopedEnv;

// The name is what follows the last slash or backslash, so "x/y\z" gives "z". Query text stays, as
// the input is not parsed as a URL. An empty result, "." or ".." would name no file inside the
// folder and gets the fallback name; "..." is an ordinary name.
TEST(UpdateStaging, FileNameAndFolder) {
  ScopedEnv tmp("TMPDIR", "/var/agent-tmp");
  struct Case {
    std::string name, file;
  } cases[] = {
      {"setup-1.2.bin", "setup-1.2.bin"},
      {"setup.bin?token=a&b=c#frag", "setup.bin?token=a&b=c#frag"},
      {"", "pelmor-update.bin"},
      {"dir/", "pelmor-update.bin"},
      {"a\\b\\setup.exe", "setup.exe"},
      {"a\\", "pelmor-update.bin"},
      {"x/y\\z", "z"},
      {".", "pelmor-update.bin"},
      {"..", "pelmor-update.bin"},
      {"...", "..."},
      {".hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::staged_installer_path(c.name).string(), "/var/agent-tmp/pelmor-updates/" + c.file) << c.name;
  }
}

// The download URL names the staged file by its path alone and shows up in texts without what may
// carry credentials.
TEST(UpdateStaging, NamesAndTextsLeaveOutTheQuery) {
  struct Case {
    std::string url, file, shown;
  } cases[] = {
      {"https://files.example/dl/pelmor-1.0.bin", "pelmor-1.0.bin", "https://files.example/dl/pelmor-1.0.bin"},
      {"https://files.example/dl/pelmor-1.0.bin?X-Amz-Credential=AK%2FIA&X-Amz-Signature=5e", "pelmor-1.0.bin",
       "https://files.example/dl/pelmor-1.0.bin"},
      {"https://files.example/dl/setup.bin#part?x", "setup.bin", "https://files.example/dl/setup.bin"},
      {"https://files.example/dl/?name=setup.bin", "", "https://files.example/dl/"},
      {"https://files.example?path=/a/setup.bin", "", "https://files.example"},
      {"https://files.example", "", "https://files.example"},
      {"https://agent:pw@files.example:8443/setup.bin?t=1", "setup.bin", "https://files.example:8443/setup.bin"},
      {"https://files.example/a@b/setup.bin", "setup.bin", "https://files.example/a@b/setup.bin"},
      {"setup.bin?t=1", "setup.bin", "setup.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installer_file_name(c.url), c.file) << c.url;
    EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
  }
}

// Unset, empty and relative values all fall back to /tmp.
TEST(UpdateStaging, TemporaryFolderMustBeAbsolute) {
  struct Case {
    const char* tmpdir;
    std::string dir;
  } cases[] = {
      {nullptr, "/tmp/pelmor-updates"},
      {"", "/tmp/pelmor-updates"},
      {"relative/tmp", "/tmp/pelmor-updates"},
      {"/scratch/", "/scratch/pelmor-updates"},
  };
  for (const auto& c : cases) {
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    // Normalising works on the text alone and needs no such folder on disk. The conditional keeps
    // a null pointer out of the stream.
    EXPECT_EQ(updater::staging_dir().lexically_normal().string(), c.dir) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

// Reserved characters and non-ASCII bytes are percent-encoded one byte at a time, so
// "beta&platform=windows" cannot add a second platform parameter. A space becomes %20, not a plus
// sign. Both trailing slashes of the base URL go before the path is joined.
TEST(UpdateCheck, ChannelStaysOneQueryValue) {
  AgentConfig config;
  config.api_base_url = "https://api.example.test//";
  config.agent_version = "0.2.8";
  struct Case {
    std::string channel, query;
  } cases[] = {
      {"stable", "channel=stable"},
      {"", "channel="},
      {"beta-2.x_y~z", "channel=beta-2.x_y~z"},
      {"beta&platform=windows", "channel=beta%26platform%3Dwindows"},
      {"a b+c#d?e/%", "channel=a%20b%2Bc%23d%3Fe%2F%25"},
      {"kanal\xc4\xb1", "channel=kanal%C4%B1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_check_url(config, c.channel),
              "https://api.example.test/api/agent/update-check?platform=linux&" + c.query + "&current=0.2.8")
        << c.channel;
  }
}

// Only an unset or non-UTF-8 value gives "stable"; an empty one is kept. Each block restores the
// variable before the next one starts.
TEST(UpdateCheck, ChannelFromTheEnvironment) {
  {
    ScopedEnv channel("PELMOR_UPDATE_CHANNEL", nullptr);
    EXPECT_EQ(update_channel(), "stable");
  }
  {
    ScopedEnv channel("PELMOR_UPDATE_CHANNEL", "");
    EXPECT_EQ(update_channel(), "");
  }
  {
    ScopedEnv channel("PELMOR_UPDATE_CHANNEL", "beta");
    EXPECT_EQ(update_channel(), "beta");
  }
  {
    ScopedEnv channel("PELMOR_UPDATE_CHANNEL", "\xff");
    EXPECT_EQ(update_channel(), "stable");
  }
}

// A reply may be an object or an array read by position. Objects may hold unknown keys and leave
// out nullable fields, but not repeat a field; arrays need exactly six elements, so five or seven
// fail.
TEST(UpdateCheck, ReplyReadingRules) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"hasUpdate":false,"isMandatory":false})", true},
      {R"({"hasUpdate":true,"latestVersion":null,"isMandatory":true,"extra":[1]})", true},
      {R"([true,"1.0","https://x/y",null,false,null])", true},
      {R"({"hasUpdate":false})", false},                                       // isMandatory missing
      {R"({"hasUpdate":false,"isMandatory":false,"downloadUrl":7})", false},   // number for a string
      {R"({"hasUpdate":"yes","isMandatory":false})", false},                   // string for a boolean
      {R"({"hasUpdate":false,"hasUpdate":false,"isMandatory":false})", false}, // given twice
      {R"([true,"1.0","https://x/y",null,false])", false},                     // ends early
      {R"([true,"1.0","https://x/y",null,false,null,1])", false},              // one too many
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::read<UpdateCheckResponse>(c.text).ok(), c.accepted) << c.text;
  }
}

}  // namespace
}  // namespace pelmor
