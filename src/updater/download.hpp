#pragma once
// Downloading, verifying and staging an update installer, and handing a staged one to the desktop's
// default opener.
//
// Staging is private and atomic: the folder `pelmor-updates` under the temporary directory is ours
// alone (0700, a real directory owned by this user; when another user holds that name, a folder of
// our own takes its place), and the installer appears under its name only once it is written in full,
// verified and synced. The process remembers every file it staged with its digest;
// only such a file, unchanged, is ever made executable and opened.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api_client.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"

namespace pelmor::updater {

inline constexpr std::string_view kLogTarget = "pelmor_agent::updater::download";

// 300 MiB: the largest installer accepted.
inline constexpr std::uint64_t kInstallerSizeCap = 314'572'800;
inline constexpr std::string_view kStagingFolderName = "pelmor-updates";
inline constexpr std::string_view kFallbackFileName = "pelmor-update.bin";

// The digest check's error.
struct UpdateError {
  struct ShaMismatch {
    std::string expected;  // the announced digest, unchanged
    std::string got;       // 64 lower-case hexadecimal digits
  };
  ShaMismatch mismatch;

  // "sha256 mismatch (expected {}, got {})"
  std::string display() const;
};

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Matches only an expected text of exactly 64 bytes equal to the digest, ASCII case ignored; no
// trimming. Returns the mismatch, or none.
std::optional<UpdateError> verify_installer_sha256(std::string_view bytes, std::string_view expected);

// The staging folder: TMPDIR when it is an absolute path, else "/tmp", then "pelmor-updates".
// When another user owns whatever is at that name, the download stages in "pelmor-updates-<uid>"
// beside it, or then in "pelmor-updates" under XDG_RUNTIME_DIR, with the same checks.
std::filesystem::path staging_dir();

// staging_dir() / the part of `name` after its last "/" or "\"; "pelmor-update.bin" when that part
// is empty, "." or "..". Never fails. A download stages under this file name, in the folder it could
// use (see staging_dir).
std::filesystem::path staged_installer_path(std::string_view name);

// The transfer's bounds: no total time-out (a 300 MiB installer over a slow link must finish), a
// connect time-out, and a stall limit of under 1 KiB/s for 60 s.
inline constexpr StreamLimits kInstallerTransferLimits{};

// Downloads the installer over a new plain client, streaming the body into a private temporary file
// in the staging folder while hashing it, checks its size and digest, then renames it onto the file
// name of staged_installer_path(file_name) and remembers it for launch_staged_installer. `limits`
// replace the client's total time-out. The transfer and the disk work run on the blocking pool. URLs
// in the texts are shown by url_for_display. Errors:
//   Http                          the request could not be sent, or its body not read in full (a
//                                 stall past `limits` too)
//   Backend(status, "update download failed: " + url)   a status outside 200-299 (body not read)
//   Internal "installer too large ({} bytes)"           past kInstallerSizeCap (announced or received)
//   Internal "installer sha256 mismatch: " + UpdateError::display()
//   Internal "create staging dir: ..."                  no folder of ours can be made
//   Internal "write staged installer: ..."              the file cannot be written
// Nothing but the staging folder stays on disk after a failure; an earlier file of the same name is
// replaced only on success (a symbolic link at that name is replaced itself, its target is never
// written).
rt::awaitable<Result<std::filesystem::path>> download_installer(std::string url, std::string expected_sha256,
                                                                std::string file_name,
                                                                StreamLimits limits = kInstallerTransferLimits);

// Opens a file that download_installer staged in this process: `path` must be the text it returned,
// and the file there a regular file of ours, not a symbolic link, whose digest is still the verified
// one. Only then it becomes mode 0755 (a refused mode change is ignored) and goes to the default
// opener. Blocks while it hashes the file. The error's io_error() holds the reason: why the file was
// refused, or the opener's own failure.
Result<void> launch_staged_installer(std::string_view path);

}  // namespace pelmor::updater
