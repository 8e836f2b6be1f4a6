#include "updater/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "api_client.hpp"
#include "logging/log.hpp"
#include "shell/opener.hpp"
#include "text.hpp"

namespace pelmor::updater {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Lets unique_ptr release the OpenSSL context, which has to go back through the library's own
// function.
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const void* data, std::size_t size) {
    // A failure sticks: once ok_ is false the && skips the library call, so a null context is
    // never used and hex() returns an empty text.
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }
  // The digest in hexadecimal, or empty when the library failed.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Finalising ends the calculation, so hex() is meant to be called once, after the last update.
    // SHA-256 gives 32 bytes, hence 64 characters, with the high half of each byte first: 0xA7
    // becomes "a7".
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest, &size) == 1;
    if (!ok_) return {};
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
  bool ok_ = false;
};

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `got` comes from Sha256::hex and is already lower case, so only `expected` is folded. The demand
// for 64 characters means that an empty digest from a failed hash never matches, not even an empty
// `expected`.
std::optional<UpdateError> compare_digest(const std::string& got, std::string_view expected) {
  bool same = got.size() == 64 && expected.size() == got.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) same = ascii_lower(expected[i]) == got[i];
  if (same) return std::nullopt;
  return UpdateError{UpdateError::ShaMismatch{std::string(expected), got}};
}

std::string system_text(int err) { return IoError::from_errno(err).display(); }

// Sole owner of a file descriptor, with -1 for none. Declaring the moves removes the copies, and a
// moved-from object is set to -1, so no two objects close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now and reports the close's own failure (0 or an errno).
  int close_checked() noexcept {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    // Cleared even when close fails: Linux has released the number by then, and a second close
    // could hit a descriptor that another thread has just opened. The assignment leaves errno as
    // close set it.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The staging folder opened without following a symbolic link, checked to be a directory owned by
// this user and tightened to 0700. Errors carry the reason only.
Result<Fd> open_private_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Saved before lstat, which may overwrite errno.
    const int err = errno;
    // Already refused; lstat only names the reason (O_DIRECTORY reports a link as "not a directory").
    struct stat link {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return AgentError::io(IoError::custom(dir.string() + " is a symbolic link"));
    }
    return AgentError::io(IoError::from_errno(err));
  }
  struct stat st {};
  // Examines the open descriptor and not the path, so the checks apply to the very folder that
  // later openat calls use, even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd.get(), &st) != 0) return AgentError::io(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return AgentError::io(IoError::from_errno(ENOTDIR));
  if (st.st_uid != ::geteuid()) {
    return AgentError::io(IoError::custom(dir.string() + " is owned by another user"));
  }
  // The mask includes the set-id and sticky bits, so 02700 is reset to 0700 just as 0755 is.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return AgentError::io(IoError::from_errno(errno));
  }
  return fd;
}

// Creates the folder (0700; missing folders above it as the umask allows), then opens it privately.
Result<Fd> prepare_staging_dir(const std::filesystem::path& dir) {
  // An existing entry is no failure yet; open_private_dir decides whether it is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int err = errno;
    if (err == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
      // The second mkdir decides the outcome. The error code of create_directories is not read,
      // since a parent that is still missing makes this call fail too. EEXIST covers a folder
      // created by someone else in between.
      err = (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) ? 0 : errno;
    }
    if (err != 0) return AgentError::internal("create staging dir: " + system_text(err));
  }
  auto fd = open_private_dir(dir);
  // Dereferencing io_error() relies on open_private_dir building each of its errors with
  // AgentError::io; another kind of error there would break this line.
  if (!fd) return AgentError::internal("create staging dir: " + fd.error().io_error()->display());
  return fd;
}

bool held_by_another_user(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

// Where an installer may be staged, in order: the shared name, then names of this user's own, so that
// whatever another user puts at the shared name (a folder, a file, a link) cannot block updates. The
// one under XDG_RUNTIME_DIR lies in a folder no other user can write to.
std::vector<std::filesystem::path> staging_candidates() {
  const std::filesystem::path shared = staging_dir();
  std::vector<std::filesystem::path> dirs{
      shared, shared.parent_path() / (std::string(kStagingFolderName) + "-" + std::to_string(::geteuid()))};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') dirs.push_back(std::filesystem::path(runtime) / std::string(kStagingFolderName));
  return dirs;
}

struct StagingDir {
  std::filesystem::path path;
  Fd fd;
};

// The first candidate that is, or can be made, ours. A candidate that fails for a reason of our own
// (our own link or file at the name, no room, no permission) ends the search with that reason; when
// every one is another user's, the shared folder's reason is given.
Result<StagingDir> open_staging_dir() {
  std::optional<AgentError> shared_refusal;
  for (const auto& dir : staging_candidates()) {
    auto fd = prepare_staging_dir(dir);
    if (fd) return StagingDir{dir, std::move(*fd)};
    if (!held_by_another_user(dir)) return std::move(fd).error();
    if (!shared_refusal) shared_refusal = std::move(fd).error();
  }
  return std::move(*shared_refusal);
}

// A name for the temporary file that no download URL chooses by accident.
std::string temporary_name() {
  unsigned char random[8];
  // If OpenSSL has no random bytes to give, std::rand fills in. A name that is already taken is
  // noticed by O_EXCL in write_atomically, which then tries a new one.
  if (RAND_bytes(random, sizeof random) != 1) {
    for (auto& b : random) b = static_cast<unsigned char>(std::rand());
  }
  std::string name = ".pelmor-update-";
  for (const unsigned char b : random) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0x0f]);
  }
  return name + ".part";
}

// Returns 0 or an errno. write may take only part of the data: with 10 bytes given and 4 written,
// the loop goes on with the remaining 6. An interrupted call is repeated.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The installer as it arrives: a private temporary file in the staging folder, hashed on the way
// and renamed onto its final name only once it is whole, synced and verified, so the name never
// shows anything else. The folder and the file are made at the first byte (or at the end, for an
// empty body), so a download that fails before its body leaves the disk untouched; the temporary file
// never outlives a failure.
class IncomingInstaller {
 public:
  IncomingInstaller() = default;
  IncomingInstaller(const IncomingInstaller&) = delete;
  IncomingInstaller& operator=(const IncomingInstaller&) = delete;
  ~IncomingInstaller() {
    file_.reset();
    if (!temp_.empty()) ::unlinkat(dir_->fd.get(), temp_.c_str(), 0);
  }

  // One piece of the body; false (with failure() set) when it cannot be stored.
  bool write(std::string_view piece) {
    if (!open()) return false;
    sha_.update(piece.data(), piece.size());
    if (const int err = write_all(file_.get(), piece); err != 0) {
      failure_ = AgentError::internal("write staged installer: " + system_text(err));
      return false;
    }
    return true;
  }

  // Makes the folder and the temporary file once; false (with failure() set) when it cannot.
  bool open() {
    if (failure_) return false;
    if (file_) return true;
    auto dir = open_staging_dir();
    if (!dir) {
      failure_ = std::move(dir).error();
      return false;
    }
    dir_ = std::move(*dir);
    std::string temp;
    Fd file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
      temp = temporary_name();
      file = Fd(::openat(dir_->fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file && errno != EEXIST) break;
    }
    if (!file) {
      failure_ = AgentError::internal("write staged installer: " + system_text(errno));
      return false;
    }
    temp_ = std::move(temp);
    file_ = std::move(file);
    return true;
  }

  const std::optional<AgentError>& failure() const { return failure_; }
  // The digest of everything written; call once, at the end.
  std::string digest() { return sha_.hex(); }
  const std::filesystem::path& dir() const { return dir_->path; }

  // Syncs the file and renames it onto `name` in the staging folder.
  Result<void> commit(const std::string& name) {
    int err = ::fsync(file_.get()) != 0 ? errno : 0;
    const int closed = file_.close_checked();
    if (err == 0) err = closed;
    if (err == 0 && ::renameat(dir_->fd.get(), temp_.c_str(), dir_->fd.get(), name.c_str()) != 0) err = errno;
    if (err != 0) return AgentError::internal("write staged installer: " + system_text(err));
    temp_.clear();
    ::fsync(dir_->fd.get());  // the rename itself; a folder that cannot be synced loses nothing we report
    return ok();
  }

 private:
  std::optional<StagingDir> dir_;
  std::string temp_;  // set while a temporary file exists
  Fd file_;
  Sha256 sha_;
  std::optional<AgentError> failure_;
};

// What this process staged: the path text it returned, with where the file lies and its digest.
struct StagedFile {
  // Kept from the time of staging, so a later change of TMPDIR does not lead the launch to another
  // folder.
  std::filesystem::path dir;
  std::string name;
  std::string sha256;  // lower-case hex
};

std::mutex& staged_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, StagedFile>& staged_files() {
  static auto* files = new std::map<std::string, StagedFile>();  // never destroyed: tasks may outlive main
  return *files;
}

void remember_staged(const std::string& path_text, StagedFile file) {
  std::lock_guard<std::mutex> lock(staged_mutex());
  // Staging to the same path again replaces the entry, so the digest follows the file that was
  // renamed into place last.
  staged_files()[path_text] = std::move(file);
}

// Returns a copy, so the caller can go on using it after the lock is released and the entry
// replaced.
std::optional<StagedFile> staged_at(std::string_view path_text) {
  std::lock_guard<std::mutex> lock(staged_mutex());
  auto& files = staged_files();
  const auto it = files.find(std::string(path_text));
  if (it == files.end()) return std::nullopt;
  return it->second;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// The part of `name` after its last "/" or "\"; the fallback name when that is empty, "." or "..".
std::string staged_file_name(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  std::string_view part = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (part.empty() || part == "." || part == "..") part = kFallbackFileName;
  return std::string(part);
}

// The error with its URL shown as logs and texts may show it.
AgentError shown(AgentError error) {
  const HttpError* http = error.http_error();
  if (http == nullptr || !http->url) return error;
  HttpError copy = *http;
  copy.url = url_for_display(*http->url);
  return AgentError::http(std::move(copy));
}

AgentError too_large(std::uint64_t bytes) {
  return AgentError::internal("installer too large (" + std::to_string(bytes) + " bytes)");
}

Result<std::filesystem::path> download_blocking(const std::string& url, const std::string& expected,
                                                const std::string& file_name, const StreamLimits& limits) {
  auto client = build_plain_client();
  if (!client) return std::move(client).error();
  auto request = client_request(*client, "GET", url);
  request.max_body(kInstallerSizeCap);
  // A file host elsewhere may serve the installer; the request carries nothing to leak.
  request.cross_origin_redirects();
  IncomingInstaller incoming;
  auto sent = send_request_streaming(
      std::move(request), [&incoming](std::string_view piece) { return incoming.write(piece); }, limits);
  if (!sent) return shown(std::move(sent).error());
  if (!sent->is_success()) return AgentError::backend(sent->status(), "update download failed: " + url_for_display(url));
  if (const auto over = sent->body_over_limit()) return too_large(*over);
  if (incoming.failure()) return *incoming.failure();
  auto body = read_body_bytes(std::move(*sent));  // empty: the bytes went to the file
  if (!body) return shown(std::move(body).error());
  if (!incoming.open()) return *incoming.failure();
  std::string digest = incoming.digest();
  if (const auto mismatch = compare_digest(digest, expected)) {
    return AgentError::internal("installer sha256 mismatch: " + mismatch->display());
  }

  const std::string name = staged_file_name(file_name);
  PELMOR_TRY(incoming.commit(name));
  const std::filesystem::path path = incoming.dir() / name;
  remember_staged(path_text(path), StagedFile{incoming.dir(), name, std::move(digest)});
  log::info(kLogTarget, "update installer staged + sha256-verified", {log::display("path", path_text(path))});
  return path;
}

// The digest of an open file, read from its start.
Result<std::string> sha256_of_file(int fd) {
  Sha256 sha;
  // Reads in pieces of 65536 bytes, so checking a large installer does not need its full size in
  // memory.
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AgentError::io(IoError::from_errno(errno));
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  std::string hex = sha.hex();
  if (hex.empty()) return AgentError::io(IoError::custom("the installer cannot be hashed"));
  return hex;
}

AgentError refused(std::string_view path, std::string_view why) {
  return AgentError::io(IoError::custom(std::string(path) + " " + std::string(why)));
}

}  // namespace

std::string UpdateError::display() const {
  return "sha256 mismatch (expected " + mismatch.expected + ", got " + mismatch.got + ")";
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

std::optional<UpdateError> verify_installer_sha256(std::string_view bytes, std::string_view expected) {
  return compare_digest(sha256_hex(bytes), expected);
}

std::filesystem::path staging_dir() {
  // A relative TMPDIR would stage wherever the agent happens to run.
  const char* tmp = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp.
  std::filesystem::path base = (tmp != nullptr && tmp[0] == '/') ? std::filesystem::path(tmp) : "/tmp";
  return base / std::string(kStagingFolderName);
}

std::filesystem::path staged_installer_path(std::string_view name) { return staging_dir() / staged_file_name(name); }

rt::awaitable<Result<std::filesystem::path>> download_installer(std::string url, std::string expected_sha256,
                                                                std::string file_name, StreamLimits limits) {
  auto work = [url = std::move(url), expected = std::move(expected_sha256), name = std::move(file_name), limits] {
    return download_blocking(url, expected, name, limits);
  };
  Result<std::filesystem::path> staged = co_await rt::spawn_blocking(std::move(work));
  co_return staged;
}

Result<void> launch_staged_installer(std::string_view path) {
  // The text must equal the staged path exactly; nothing is normalised, so "/tmp//x" does not find
  // "/tmp/x".
  const std::optional<StagedFile> staged = staged_at(path);
  if (!staged) return refused(path, "is not an update staged by this agent");
  // The folder is checked anew, since its owner, mode or kind may have changed after staging.
  auto dir = open_private_dir(staged->dir);
  if (!dir) return std::move(dir).error();
  // O_NOFOLLOW makes a link at the final name fail with ELOOP. O_NONBLOCK keeps the open from
  // waiting forever on a FIFO, which the regular-file test below then refuses.
  Fd file(::openat(dir->get(), staged->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP) return refused(path, "is a symbolic link");
    return AgentError::io(IoError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return AgentError::io(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return refused(path, "is not a regular file");
  if (st.st_uid != ::geteuid()) return refused(path, "is owned by another user");
  auto digest = sha256_of_file(file.get());
  if (!digest) return std::move(digest).error();
  if (*digest != staged->sha256) return refused(path, "has changed since it was verified");

  // The file was created with 0600 and needs the execute bits to be run. Only an interrupted call
  // is repeated; after any other failure the opener is still tried.
  while (::fchmod(file.get(), 0755) != 0 && errno == EINTR) {
  }
  file.reset();
  return shell::open_with_default_opener((staged->dir / staged->name).native());
}

}  // namespace pelmor::updater
