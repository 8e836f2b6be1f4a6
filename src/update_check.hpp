#pragma once
// The update check against the backend, and the whole `download_update` path: check, download,
// digest check and staging (the last three in updater/download).

#include <optional>
#include <string>
#include <string_view>

#include "api_client.hpp"
#include "commands.hpp"
#include "json/json.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"
#include "updater/download.hpp"

namespace pelmor {

struct AgentConfig;

inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kDefaultUpdateChannel = "stable";

// The `data` of the update check's reply. The array form must hold all six values.
struct UpdateCheckResponse {
  bool has_update = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
  std::optional<std::string> checksum_sha256;
  bool is_mandatory = false;
  std::optional<std::string> release_notes;  // read, not used
};

inline auto json_shape(json::Tag<UpdateCheckResponse>) {
  using T = UpdateCheckResponse;
  return json::record<T>("UpdateCheckResponse", json::field("hasUpdate", &T::has_update),
                         json::field("latestVersion", &T::latest_version),
                         json::field("downloadUrl", &T::download_url),
                         json::field("checksumSha256", &T::checksum_sha256),
                         json::field("isMandatory", &T::is_mandatory),
                         json::field("releaseNotes", &T::release_notes))
      .require_all_elements();
}

// What `download_update` answers when it staged an installer.
struct StagedUpdate {
  std::string version;
  std::string path;  // the staged file's full path, invalid UTF-8 replaced by U+FFFD
  bool is_mandatory = false;
};

inline auto json_shape(json::Tag<StagedUpdate>) {
  using T = StagedUpdate;
  return json::record<T>("StagedUpdate", json::field("version", &T::version), json::field("path", &T::path),
                         json::field("isMandatory", &T::is_mandatory));
}

// PELMOR_UPDATE_CHANNEL when set and valid UTF-8 (an empty value too), else "stable".
std::string update_channel();

// The channel with every byte other than letters, digits and "-._~" percent-encoded, so that it stays
// one query value ("beta&x=y" cannot add a parameter); "stable" and "" come back unchanged.
std::string encode_query_value(std::string_view value);

// api_base_url (trailing "/" removed) + "/api/agent/update-check?platform=linux&channel=<channel,
// encoded>&current=<agent_version>".
std::string update_check_url(const AgentConfig& config, std::string_view channel);

// GET of update_check_url with no body, decoded with decode_api_reply (Http, Backend or Json).
rt::awaitable<Result<UpdateCheckResponse>> fetch_update_check(HttpClient client, const AgentConfig& config,
                                                              std::string channel);

// The name a download URL gives its staged file: the last piece of the URL's path (after its last
// "/"), without query or fragment, which may hold credentials; empty when the path has no piece.
std::string installer_file_name(std::string_view url);

// The command's whole path: none when there is no update or the reply lacks the version, the URL or
// the digest; else the staged installer, named by installer_file_name. `limits` bound the installer
// transfer. Errors: those of build_plain_client, fetch_update_check and updater::download_installer.
rt::awaitable<Result<std::optional<StagedUpdate>>> check_and_stage_update(
    StreamLimits limits = updater::kInstallerTransferLimits);

// The page's commands: the staged installer of a newer version (null when there is none), and
// opening a staged installer ("could not launch installer: ..." otherwise).
rt::awaitable<CommandResult<std::optional<StagedUpdate>>> download_update();
rt::awaitable<CommandResult<Nothing>> install_update(std::string path);

}  // namespace pelmor
