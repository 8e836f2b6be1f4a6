#pragma once
// Captures the agent's log lines (written straight to standard output) for a test: standard output
// goes to a file while the capture lives. The logger is installed on first use with the filter given
// there; later captures keep that filter. When the test has failed, the captured text is repeated on
// standard error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"
#include "support/scratch_dir.hpp"

namespace pelmor::testing {

class LogCapture {
 public:
  // Into a scratch folder of the capture's own.
  explicit LogCapture(const char* filter = "debug") : dir_(std::in_place, "pelmor-log") {
    start(dir_->path() + "/out.log", filter);
  }
  // Into `path` (kept after the capture ends).
  LogCapture(const std::string& path, const char* filter) { start(path, filter); }
  ~LogCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fd_);
    // gtest reports failures on standard output too: show what the capture swallowed (a capture
    // that outlives its tests asks the whole program).
    if (::testing::Test::HasFailure() || ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::fprintf(stderr, "---- captured output ----\n%s", text().c_str());
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began.
  std::string text() const {
    std::fflush(stdout);
    std::string out;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    return out;
  }

  // The logged lines that contain `needle`.
  std::vector<std::string> lines_with(std::string_view needle) const {
    std::vector<std::string> found;
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      const std::string_view line(all.data() + start, end - start);
      if (line.find(needle) != std::string_view::npos) found.emplace_back(line);
      start = end + 1;
    }
    return found;
  }
  // How many of them there are.
  std::size_t count(std::string_view needle) const { return lines_with(needle).size(); }

 private:
  void start(const std::string& path, const char* filter) {
    setenv("PELMOR_LOG", filter, 0);
    setenv("NO_COLOR", "1", 1);
    log::install();
    path_ = path;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("log capture: open failed");
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }

  std::optional<ScratchDir> dir_;
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

// One LogCapture for the whole test program, in a scratch folder of its own, reachable through `*slot`
// while the program's tests run: ::testing::AddGlobalTestEnvironment(new CapturedLogEnvironment(&g_log)).
class CapturedLogEnvironment : public ::testing::Environment {
 public:
  explicit CapturedLogEnvironment(LogCapture** slot) : slot_(slot) {}
  void SetUp() override {
    log_ = std::make_unique<LogCapture>();
    *slot_ = log_.get();
  }
  void TearDown() override {
    *slot_ = nullptr;
    log_.reset();
  }

 private:
  LogCapture** slot_;
  std::unique_ptr<LogCapture> log_;
};

// The logger for a test that reads its lines from standard output itself: the filter asked for, no
// colour.
inline void install_test_logging(const char* filter) {
  ::setenv("PELMOR_LOG", filter, 1);
  ::setenv("NO_COLOR", "1", 1);
  log::install();
}

}  // namespace pelmor::testing
