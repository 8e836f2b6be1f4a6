// The build-time page tool: exactly one inline script, its hash, the origins, the nonce rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/shell_harness.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the page tool as a child process on pages written to a scratch folder, and judges it by its
// exit status and the C++ source it generates. Both tests go through run(), which reuses the same
// file names for each page. PELMOR_EMBED_BIN must name the tool, and PELMOR_SOURCE_DIR is needed
// whenever no icon is passed.
class EmbedTool : public ::testing::Test {
 protected:
  // Runs the tool on `page`; returns its exit status and fills `out` with the generated source.
  int run(const std::string& page, std::string& out, const std::string& icon = "") {
    const std::string in = dir_ / "index.html", gen = dir_ / "embedded.cpp";
    std::ofstream(in) << page;
    // Without this a refused page would leave the previous page's source in place, and `out` would
    // not be empty.
    fs::remove(gen);
    const std::string icon_path =
        icon.empty() ? std::string(std::getenv("PELMOR_SOURCE_DIR")) + "/icons/32x32.png" : icon;
    const auto r = pelmor::testing::run_process({std::getenv("PELMOR_EMBED_BIN"), "--page", in, "--icon", icon_path,
                                                 "--site", "https://site.test/", "--api", "https://api.test//",
                                                 "--out", gen},
                                                {});
    // When the tool wrote no file the stream does not open, nothing is copied and `out` becomes
    // empty.
    std::ifstream g(gen);
    std::stringstream s;
    s << g.rdbuf();
    out = s.str();
    return r.exit_code;
  }

  const pelmor::testing::ScratchDir dir_{"pelmor-embed"};
};

const char* kStyle = "<style nonce=\"__PELMOR_STYLE_NONCE__\">p{}</style>";

// The script inside the HTML comment must not count as a second one, and the upper-case tag must
// still be recognised. The hash covers the text between the tags, both newlines included.
TEST_F(EmbedTool, HashesTheOneInlineScriptAfterFillingInTheOrigins) {
  const std::string script = "\n  const SITE = \"__PELMOR_SITE__\";\n  const API = \"__PELMOR_API__\";\n";
  std::string out;
  ASSERT_EQ(run(std::string("<html><head>") + kStyle + "</head><body><!-- <script>not this</script> -->"
                    "<p>x</p><SCRIPT>" + script + "</SCRIPT></body></html>",
                out),
            0);
  const std::string filled = "\n  const SITE = \"https://site.test\";\n  const API = \"https://api.test\";\n";
  EXPECT_NE(out.find(pelmor::test::script_hash_source(filled)), std::string::npos) << out.substr(out.size() > 800 ? out.size() - 800 : 0);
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
  // The page itself is valid here, so the missing icon is the reason for the refusal.
  EXPECT_NE(run(std::string("<html><head>") + kStyle + "</head><body><script>a()</script></body></html>", out,
                dir_ / "missing.png"),
            0);
}

}  // namespace
