// The build-time page tool: exactly one inline script, its hash, the origins, the nonce rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class EmbedTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/pelmor-embed-XXXXXX";
    dir_ = mkdtemp(dir);
    icon_ = std::string(std::getenv("PELMOR_SOURCE_DIR")) + "/icons/32x32.png";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool on `page`; returns its exit status and fills `out` with the generated source.
  int run(const std::string& page, std::string& out, const std::string& icon = "") {
    const std::string in = dir_ + "/index.html", gen = dir_ + "/embedded.cpp";
    std::ofstream(in) << page;
    fs::remove(gen);
    const std::string tool = std::getenv("PELMOR_EMBED_BIN");
    const std::string icon_path = icon.empty() ? icon_ : icon;
    std::vector<std::string> args{tool,    "--page", in,   "--icon", icon_path, "--site", "https://site.test/",
                                  "--api", "https://api.test//", "--out", gen};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream g(gen);
    std::stringstream s;
    s << g.rdbuf();
    out = s.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_, icon_;
};

std::string hash_of(const std::string& script) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), d);
  unsigned char b[64];
  const int n = EVP_EncodeBlock(b, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b), static_cast<std::size_t>(n)) + "'";
}

const char* kStyle = "<style nonce=\"__PELMOR_STYLE_NONCE__\">p{}</style>";

TEST_F(EmbedTool, HashesTheOneInlineScriptAfterFillingInTheOrigins) {
  const std::string script = "\n  const SITE = \"__PELMOR_SITE__\";\n  const API = \"__PELMOR_API__\";\n";
  std::string out;
  ASSERT_EQ(run(std::string("<html><head>") + kStyle + "</head><body><!-- <script>not this</script> -->"
                    "<p>x</p><SCRIPT>" + script + "</SCRIPT></body></html>",
                out),
            0);
  const std::string filled = "\n  const SITE = \"https://site.test\";\n  const API = \"https://api.test\";\n";
  EXPECT_NE(out.find(hash_of(filled)), std::string::npos) << out.substr(out.size() > 800 ? out.size() - 800 : 0);
  EXPECT_NE(out.find("{\"/index.html\", kIndexHtml, "), std::string::npos);
}

TEST_F(EmbedTool, RefusesPagesThatBreakTheRules) {
  const std::string body = "<p>x</p>";
  const std::string cases[] = {
      std::string("<html><head>") + kStyle + "</head><body>" + body + "</body></html>",  // no script
      std::string("<html><head>") + kStyle + "</head><body><script>a()</script><script>b()</script></body></html>",
      std::string("<html><head>") + kStyle + "</head><body><script src=\"x.js\"></script></body></html>",
      std::string("<html><head>") + kStyle + "</head><body><script>a(\"__PELMOR_STYLE_NONCE__\")</script></body></html>",
      "<html><head><style>p{}</style></head><body><script>a()</script></body></html>",  // style without the nonce
      std::string("<html><head>") + kStyle + "</head><body><script>a()</body></html>",  // unterminated
  };
  for (const auto& page : cases) {
    std::string out;
    EXPECT_NE(run(page, out), 0) << page;
    EXPECT_TRUE(out.empty()) << page;
  }
  std::string out;
  EXPECT_NE(run(std::string("<html><head>") + kStyle + "</head><body><script>a()</script></body></html>", out,
                dir_ + "/missing.png"),
            0);
}

}  // namespace
