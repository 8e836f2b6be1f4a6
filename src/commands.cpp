#include "commands.hpp"

#include <boost/url/parse.hpp>

#include "capture/x11.hpp"
#include "config.hpp"
#include "secure_store.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "text.hpp"

namespace pelmor {

shell::Answer answer_null() { return shell::Answer{true, "null"}; }

shell::Answer answer_error(const AgentError& error) { return answer_failure(error.display()); }

shell::Answer answer_failure(std::string_view text) {
  return shell::Answer{false, json::write(text)};
}

AgentError unavailable(std::string_view command) {
  return AgentError::internal(std::string(command) + " is not available yet");
}

shell::Answer not_available(std::string_view command) { return answer_error(unavailable(command)); }

rt::AsyncLock& credential_lock() {
  // Never destroyed: tasks may still hold it while the process ends.
  static auto* lock = new rt::AsyncLock();
  return *lock;
}

CommandResult<std::optional<std::string>> get_pelmor_id(SecretStore& store) {
  return store.get_string(SecretSlot::PelmorId);
}

CommandResult<Nothing> forget_session(SecretStore& store) {
  // Both deletions run; neither outcome matters to the page.
  (void)store.delete_secret(SecretSlot::SavedEmail);
  (void)store.delete_secret(SecretSlot::SavedPassword);
  return Nothing{};
}

CommandResult<bool> has_saved_session(SecretStore& store) {
  auto email = store.get_string(SecretSlot::SavedEmail);
  return email.ok() && email->has_value();
}

CommandResult<std::vector<MonitorInfo>> list_monitors() { return list_x11_monitors(); }

ViewerUrl viewer_url(const AgentConfig& config, const std::optional<std::string>& pelmor_id) {
  std::string text(strip_trailing_slashes(config.site_url));
  text += "/connect";
  if (pelmor_id && !pelmor_id->empty()) text += "?id=" + *pelmor_id;
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return ViewerUrl{std::nullopt, "bad viewer url: " + parsed.error().message()};
  return ViewerUrl{std::string(parsed->buffer()), {}};
}

rt::awaitable<CommandResult<Nothing>> open_viewer(shell::App& app, std::optional<std::string> pelmor_id) {
  const ViewerUrl url = viewer_url(load_agent_config(), pelmor_id);
  if (!url.url) co_return CommandFailure{url.error};
  auto show = [&app, address = *url.url]() -> CommandResult<Nothing> {
    if (shell::Window* viewer = app.get_window("viewer")) {
      // The open viewer keeps its page; a new identifier does not reach it.
      viewer->set_focus();
      return Nothing{};
    }
    shell::WindowConfig config;
    config.label = "viewer";
    config.url = address;
    config.external = true;
    config.title = "Pelmor \u2014 Ba\u011flan";
    config.width = 1280;
    config.height = 800;
    if (auto created = app.create_window(config); !created) {
      const AgentError& e = created.error();
      return CommandFailure{"could not open viewer: " + (e.text().empty() ? e.display() : e.text())};
    }
    return Nothing{};
  };
  CommandResult<Nothing> shown = co_await shell::on_main(std::move(show));
  co_return shown;
}

}  // namespace pelmor
