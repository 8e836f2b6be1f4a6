#include "update_check.hpp"

#include "commands.hpp"
#include "config.hpp"
#include "text.hpp"
#include "updater/download.hpp"

namespace pelmor {

std::string update_channel() {
  return env_text("PELMOR_UPDATE_CHANNEL").value_or(std::string(kDefaultUpdateChannel));
}

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // A plain char may be negative for bytes above 0x7f, and c >> 4 would then index kHex out of
    // range. As unsigned, the byte 0xC3 splits into 12 and 3 and becomes "%C3"; '&' (0x26) becomes
    // "%26".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string update_check_url(const AgentConfig& config, std::string_view channel) {
  std::string path = "/api/agent/update-check?platform=";
  path += kUpdatePlatform;
  path += "&channel=";
  path += encode_query_value(channel);
  path += "&current=";
  path += config.agent_version;
  return api_url(config.api_base_url, path);
}

// The coroutine keeps only a reference to config, so the caller's object must live until it has
// finished; check_and_stage_update awaits it with config still in its own frame.
rt::awaitable<Result<UpdateCheckResponse>> fetch_update_check(HttpClient client, const AgentConfig& config,
                                                              std::string channel) {
  rt::awaitable<Result<Response>> sending =
      send_request(client_request(client, "GET", update_check_url(config, channel)));
  Result<Response> sent = co_await std::move(sending);
  Result<UpdateCheckResponse> reply = decode_api_reply<UpdateCheckResponse>(std::move(sent));
  co_return reply;
}

std::string installer_file_name(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    const std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  const std::size_t last = path.rfind('/');
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

rt::awaitable<Result<std::optional<StagedUpdate>>> check_and_stage_update(StreamLimits limits) {
  const AgentConfig config = load_agent_config();
  auto client = build_plain_client();
  if (!client) co_return std::move(client).error();
  std::string channel = update_channel();
  rt::awaitable<Result<UpdateCheckResponse>> checking = fetch_update_check(std::move(*client), config, std::move(channel));
  Result<UpdateCheckResponse> check = co_await std::move(checking);
  if (!check) co_return std::move(check).error();
  if (!check->has_update) co_return std::optional<StagedUpdate>();
  if (!check->latest_version || !check->download_url || !check->checksum_sha256) {
    co_return std::optional<StagedUpdate>();
  }
  const std::string& url = *check->download_url;
  rt::awaitable<Result<std::filesystem::path>> downloading =
      updater::download_installer(url, *check->checksum_sha256, installer_file_name(url), limits);
  Result<std::filesystem::path> staged = co_await std::move(downloading);
  if (!staged) co_return std::move(staged).error();
  co_return std::optional<StagedUpdate>(
      StagedUpdate{*check->latest_version, lossy_utf8(staged->native()), check->is_mandatory});
}

rt::awaitable<CommandResult<std::optional<StagedUpdate>>> download_update() {
  Result<std::optional<StagedUpdate>> staged = co_await check_and_stage_update();
  co_return std::move(staged);
}

rt::awaitable<CommandResult<Nothing>> install_update(std::string path) {
  // The closure owns the path while it runs elsewhere. Launching reads and hashes the whole file,
  // which would hold up other coroutines if done here.
  auto launch = [path = std::move(path)] { return updater::launch_staged_installer(path); };
  Result<void> launched = co_await rt::spawn_blocking(std::move(launch));
  if (launched) co_return Nothing{};
  const AgentError& e = launched.error();
  co_return CommandFailure{"could not launch installer: " + (e.io_error() ? e.io_error()->display() : e.display())};
}

}  // namespace pelmor
