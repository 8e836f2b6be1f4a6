// The autostart entry as a real process writes it: where it goes, its exact bytes, its modes and
// the log line. The probe runs from a folder whose name holds blanks, as an agent may.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace pelmor {
namespace {

namespace fs = std::filesystem;

// Reads bytes without any newline translation. A file that cannot be opened gives an empty string,
// so a missing entry fails the comparison with entry_for() instead of stopping the test.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The quotes around the path keep a name with blanks as one argument. The path goes in without any
// escaping.
std::string entry_for(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Pelmor Agent\n"
         "Exec=\"" + exe + "\" --autostart\n"
         "X-GNOME-Autostart-enabled=true\n"
         "Hidden=false\n"
         "NoDisplay=false\n"
         "Terminal=false\n";
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("pelmor-autostart");
    // Resolves symbolic links in the temporary path, so that paths built from root_ match the one
    // a process finds for itself.
    root_ = fs::canonical(scratch_->path());
    fs::permissions(root_, fs::perms(0755));  // other users may need to run the probe from here
    probe_ = install_probe("agent dir with blanks");
  }
  void TearDown() override {
    std::error_code ec;
    // Only one test makes this folder, so the error for a missing one is dropped into ec. The
    // modes must be restored before the scratch folder is removed.
    fs::permissions(root_ / "locked", fs::perms(0755), ec);  // so that the scratch folder can go
    scratch_.reset();
  }

  // A copy of the probe under root_/<folder>/pelmor agent.
  fs::path install_probe(const std::string& folder) {
    // The entry records the path of the running program, so each test chooses that path by copying
    // the probe there.
    const char* built = std::getenv("PELMOR_AUTOSTART_PROBE");
    EXPECT_NE(built, nullptr);
    const fs::path dir = root_ / folder;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    const fs::path copy = dir / "pelmor agent";
    fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    return copy;
  }

  // Runs the probe with exactly these variables (plus NO_COLOR for plain log lines).
  std::string run(const fs::path& exe, std::vector<std::string> env, const std::string& cwd = {},
                  std::optional<uid_t> uid = std::nullopt) {
    env.push_back("NO_COLOR=1");
    testing::ProcessOptions options;
    // The list is the child's entire environment, so the HOME of whoever runs the tests cannot
    // leak in.
    options.env = env;
    options.cwd = cwd.empty() ? root_.string() : cwd;
    options.uid = uid;
    options.gid = uid ? *uid : 0;
    const auto r = testing::run_process({exe.string()}, options);
    EXPECT_EQ(r.exit_code, 0) << "the caller always goes on";
    return r.out;
  }

  static std::string message_of(const std::string& log) {
    // Cuts off the time stamp, which ends in Z. Four-letter levels are padded with a second blank,
    // so "...Z  INFO autostart registered" becomes "INFO autostart registered". A log without this
    // mark is returned whole, so that it shows in the failure.
    const auto level = log.find("Z  ");
    return level == std::string::npos ? log : log.substr(level + 3);
  }

  std::optional<testing::ScratchDir> scratch_;
  fs::path root_;
  fs::path probe_;
};

TEST_F(AutostartTest, WhereTheEntryGoes) {
  const fs::path config = root_ / "config";
  const fs::path home = root_ / "home";
  fs::create_directories(home);
  fs::create_directories(root_ / "cwd");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    fs::path file;
  } cases[] = {
      {"XDG_CONFIG_HOME wins over HOME", {"XDG_CONFIG_HOME=" + config.string(), "HOME=" + home.string()},
       config / "autostart/pelmor-agent.desktop"},
      {"an empty XDG_CONFIG_HOME is the working folder", {"XDG_CONFIG_HOME=", "HOME=" + home.string()},
       root_ / "cwd/autostart/pelmor-agent.desktop"},
      {"HOME without .config gets both folders", {"HOME=" + home.string()}, home / ".config/autostart/pelmor-agent.desktop"},
      {"bytes that are not UTF-8 name a folder all the same", {"XDG_CONFIG_HOME=" + (root_ / "cfg\xfe\xff").string()},
       root_ / "cfg\xfe\xff/autostart/pelmor-agent.desktop"},
  };
  // Only home and cwd exist beforehand; the probe must create the other folders. The working
  // folder matters just to the case whose entry lands in it.
  for (const auto& c : cases) {
    const std::string log = run(probe_, c.env, (root_ / "cwd").string());
    EXPECT_EQ(message_of(log), "INFO autostart registered\n") << c.name;
    EXPECT_EQ(read_file(c.file), entry_for(probe_.string())) << c.name;
  }
}

TEST_F(AutostartTest, NoFolderToWriteTo) {
  const std::string log = run(probe_, {});
  EXPECT_EQ(message_of(log), "WARN autostart registration failed (non-fatal) error=no HOME/XDG_CONFIG_HOME\n");
  // The one item allowed in root_ is the probe's own folder from SetUp().
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1) << "nothing written";
}

TEST_F(AutostartTest, AnOldEntryIsReplacedWhole) {
  const fs::path dir = root_ / "config/autostart";
  fs::create_directories(dir);
  // The old file is far longer than the new entry, so writing over it without truncating would
  // leave a tail of # characters. The temporary stream closes at the end of this statement, before
  // the probe runs.
  std::ofstream(dir / "pelmor-agent.desktop") << "[Desktop Entry]\nExec=/old/agent\n" << std::string(4096, '#') << "\n";
  run(probe_, {"XDG_CONFIG_HOME=" + (root_ / "config").string()});
  EXPECT_EQ(read_file(dir / "pelmor-agent.desktop"), entry_for(probe_.string()));
}

TEST_F(AutostartTest, ModesBeforeTheUmask) {
  // The child inherits the umask. With 0 the requested modes show unchanged, 0777 and 0666; under
  // the common 022 they would be 0755 and 0644.
  const mode_t old = umask(0);
  run(probe_, {"HOME=" + (root_ / "home").string()});
  umask(old);
  const auto dir = fs::status(root_ / "home/.config/autostart").permissions();
  const auto file = fs::status(root_ / "home/.config/autostart/pelmor-agent.desktop").permissions();
  EXPECT_EQ(static_cast<int>(dir & fs::perms::mask), 0777);
  EXPECT_EQ(static_cast<int>(file & fs::perms::mask), 0666);
}

TEST_F(AutostartTest, ExecutablePathsAreWrittenAsTheyAre) {
  for (const std::string folder : {"with \"quotes\" and $dollar", "not utf-8 \xff here"}) {
    const fs::path exe = install_probe(folder);
    const fs::path config = root_ / "config";
    run(exe, {"XDG_CONFIG_HOME=" + config.string()});
    std::string shown = exe.string();
    // The one byte that is not UTF-8 appears in the entry as the three bytes of U+FFFD, while
    // quotes and dollar signs stay as they are.
    if (const auto bad = shown.find('\xff'); bad != std::string::npos) shown.replace(bad, 1, "\xEF\xBF\xBD");
    EXPECT_EQ(read_file(config / "autostart/pelmor-agent.desktop"), entry_for(shown)) << folder;
  }
}

TEST_F(AutostartTest, AFolderThatCannotBeWrittenIsOnlyAWarning) {
  const fs::path locked = root_ / "locked";
  fs::create_directories(locked / "autostart");
  std::optional<uid_t> uid;
  if (geteuid() == 0) {
    // Mode bits do not stop root, so the probe drops to another user, for whom a root-owned 0755
    // folder is read-only. An ordinary user gets 0555 on a folder of their own instead.
    uid = 65534;  // root writes anywhere: run as nobody
    fs::permissions(locked / "autostart", fs::perms(0755));
  } else {
    fs::permissions(locked / "autostart", fs::perms(0555));
  }
  const std::string log = run(probe_, {"XDG_CONFIG_HOME=" + locked.string()}, {}, uid);
  EXPECT_EQ(message_of(log), "WARN autostart registration failed (non-fatal) error=Permission denied (os error 13)\n");
  EXPECT_FALSE(fs::exists(locked / "autostart/pelmor-agent.desktop"));
}

}  // namespace
}  // namespace pelmor
