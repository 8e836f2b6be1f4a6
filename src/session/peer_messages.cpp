#include "session/peer_messages.hpp"

#include <charconv>

#include "json/json.hpp"
#include "json/value.hpp"

namespace pelmor {

namespace {

// The JSON object the payload holds, whose "type" is exactly `type`.
std::optional<json::Value> typed_object(std::string_view payload, std::string_view type) {
  auto value = json::parse(payload);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* t = value->find("type");
  if (!t || !t->is_string() || t->as_string() != type) return std::nullopt;
  return std::move(value).value();
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // One plus sign is allowed: "+7" gives 7, while "+", "++7" and "-1" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Overflow shows up in ec: 18446744073709551615 passes, one more gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

namespace {

// Fields in byte order of their keys: the message is written in declaration order.
struct MonitorEntry {
  std::string id;
  std::string label;
  bool primary = false;
};

inline auto json_shape(json::Tag<MonitorEntry>) {
  using T = MonitorEntry;
  return json::record<T>("MonitorEntry", json::field("id", &T::id), json::field("label", &T::label),
                         json::field("primary", &T::primary));
}

struct MonitorListMessage {
  std::vector<MonitorEntry> monitors;
  std::string selected;
  std::string type = "monitor_list";
};

inline auto json_shape(json::Tag<MonitorListMessage>) {
  using T = MonitorListMessage;
  return json::record<T>("MonitorListMessage", json::field("monitors", &T::monitors),
                         json::field("selected", &T::selected), json::field("type", &T::type));
}

}  // namespace

std::string monitor_list_message(const std::vector<MonitorInfo>& monitors, std::uint64_t selected) {
  MonitorListMessage message;
  for (const MonitorInfo& m : monitors) {
    message.monitors.push_back({std::to_string(m.index),
                                m.name + " " + std::to_string(m.width) + "x" + std::to_string(m.height), m.is_primary});
  }
  message.selected = std::to_string(selected);
  return json::write(message);
}

std::optional<std::uint64_t> read_switch_monitor(std::string_view payload) {
  const auto message = typed_object(payload, "switch_monitor");
  if (!message) return std::nullopt;
  const json::Value* id = message->find("monitorId");
  if (!id || !id->is_string()) return std::nullopt;
  return parse_u64(id->as_string());
}

std::optional<std::string> read_clipboard_text(std::string_view payload) {
  // The limit counts the whole JSON payload, not the text alone; exactly 1,048,576 bytes still
  // pass.
  if (payload.size() > kMaxClipboardMessage) return std::nullopt;
  const auto message = typed_object(payload, "clipboard");
  if (!message) return std::nullopt;
  const json::Value* text = message->find("text");
  // An empty string counts as text and is returned as such, distinct from none.
  if (!text || !text->is_string()) return std::nullopt;
  return text->as_string();
}

}  // namespace pelmor
