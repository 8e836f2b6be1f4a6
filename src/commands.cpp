#include "commands.hpp"

#include <boost/url/parse.hpp>

#include "capture/x11.hpp"
#include "config.hpp"
#include "secure_store.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"

namespace pelmor {

shell::Answer answer_ok(const nlohmann::ordered_json& value) { return shell::Answer{true, value.dump()}; }

shell::Answer answer_null() { return shell::Answer{true, "null"}; }

shell::Answer answer_error(const AgentError& error) { return answer_failure(error.display()); }

shell::Answer answer_failure(std::string_view text) {
  return shell::Answer{false, nlohmann::json(std::string(text)).dump()};
}

shell::Answer not_available(std::string_view command) {
  return answer_error(AgentError::internal(std::string(command) + " is not available yet"));
}

shell::Answer get_pelmor_id(SecretStore& store) {
  auto id = store.get_string(SecretSlot::PelmorId);
  if (!id) return answer_error(id.error());
  if (!id->has_value()) return answer_null();
  return answer_ok(**id);
}

shell::Answer forget_session(SecretStore& store) {
  // Both deletions run; neither outcome matters to the page.
  (void)store.delete_secret(SecretSlot::SavedEmail);
  (void)store.delete_secret(SecretSlot::SavedPassword);
  return answer_null();
}

shell::Answer has_saved_session(SecretStore& store) {
  auto email = store.get_string(SecretSlot::SavedEmail);
  return answer_ok(email.ok() && email->has_value());
}

shell::Answer list_monitors() {
  auto monitors = list_x11_monitors();
  if (!monitors) return answer_error(monitors.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : *monitors) {
    nlohmann::ordered_json entry;
    to_json(entry, m);
    list.push_back(std::move(entry));
  }
  return answer_ok(list);
}

ViewerUrl viewer_url(const AgentConfig& config, const std::optional<std::string>& pelmor_id) {
  std::string text = config.site_url;
  while (!text.empty() && text.back() == '/') text.pop_back();
  text += "/connect";
  if (pelmor_id && !pelmor_id->empty()) text += "?id=" + *pelmor_id;
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return ViewerUrl{std::nullopt, "bad viewer url: " + parsed.error().message()};
  return ViewerUrl{std::string(parsed->buffer()), {}};
}

rt::awaitable<shell::Answer> open_viewer(shell::App& app, std::optional<std::string> pelmor_id) {
  const ViewerUrl url = viewer_url(load_agent_config(), pelmor_id);
  if (!url.url) co_return answer_failure(url.error);
  auto show = [&app, address = *url.url]() -> shell::Answer {
    if (shell::Window* viewer = app.get_window("viewer")) {
      // The open viewer keeps its page; a new identifier does not reach it.
      viewer->set_focus();
      return answer_null();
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
      return answer_failure("could not open viewer: " + (e.text().empty() ? e.display() : e.text()));
    }
    return answer_null();
  };
  shell::Answer answer = co_await shell::on_main(std::move(show));
  co_return answer;
}

}  // namespace pelmor
