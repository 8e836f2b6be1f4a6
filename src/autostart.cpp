#include "autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "logging/log.hpp"
#include "pelmor/build_config.hpp"
#include "text.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::autostart";

Result<std::string> running_executable() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return AgentError::io(IoError::from_errno(errno));
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// "a" + "/" + "b", as a path join does it (no doubled separator, an empty base stays relative).
std::string join(std::string base, std::string_view name) {
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(name);
  return base;
}

Result<std::string> autostart_folder() {
  // Raw bytes on purpose: a folder name that is not UTF-8 is still a folder.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr) {
    return join(config, "autostart");
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    return join(join(home, ".config"), "autostart");
  }
  return AgentError::io(IoError::custom("no HOME/XDG_CONFIG_HOME"));
}

// mkdir -p with mode 0777 before the umask; an existing folder is fine.
Result<void> create_folders(const std::string& folder) {
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    if (folder[pos - 1] == '/') continue;
    const std::string prefix = folder.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return AgentError::io(IoError::from_errno(err));
  }
  return ok();
}

Result<void> write_whole_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return AgentError::io(IoError::from_errno(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return AgentError::io(IoError::from_errno(err));
    }
    if (n == 0) {
      ::close(fd);
      return AgentError::io(IoError::custom("failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return AgentError::io(IoError::from_errno(errno));
  return ok();
}

Result<void> write_entry() {
  auto exe = running_executable();
  if (!exe) return std::move(exe).error();
  auto folder = autostart_folder();
  if (!folder) return std::move(folder).error();
  const std::string file = join(*folder, std::string(build::kPackageName) + ".desktop");
  PELMOR_TRY(create_folders(*folder));
  return write_whole_file(file, autostart_entry_content(lossy_utf8(*exe)));
}

}  // namespace

std::string autostart_entry_content(const std::string& exe_path) {
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=";
  out += build::kDisplayName;
  out += "\n";
  out += "Exec=\"" + exe_path + "\" --autostart\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  out += "Hidden=false\n";
  out += "NoDisplay=false\n";
  out += "Terminal=false\n";
  return out;
}

void register_autostart() {
  auto written = write_entry();
  if (written) {
    log::info(kTarget, "autostart registered");
  } else {
    log::warn(kTarget, "autostart registration failed (non-fatal)",
              {log::display("error", written.error().io_error() ? written.error().io_error()->display()
                                                                 : written.error().display())});
  }
}

}  // namespace pelmor
