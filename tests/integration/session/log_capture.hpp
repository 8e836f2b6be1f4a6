#pragma once
// The agent's whole log, for tests that look into it: standard output goes to a file for the
// program's run, the logger is installed at the level asked for, and everything written is copied
// back to the real standard output at the end so that test output stays readable.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "logging/log.hpp"

namespace pelmor::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& path, const char* filter = "debug") : path_(path) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
    setenv("PELMOR_LOG", filter, 1);
    setenv("NO_COLOR", "1", 1);
    log::install();
  }
  ~LogCapture() {
    std::fflush(stdout);
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::ifstream in(path_);
    std::cout << in.rdbuf() << std::flush;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(path_);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // How many lines hold `needle`.
  std::size_t lines_with(const std::string& needle) const {
    std::istringstream lines(text());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace pelmor::testing
