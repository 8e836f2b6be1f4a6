// The strict JSON reader: never crashes, agrees with a second parser on what is JSON, and writes
// back what it read.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace {

using namespace pelmor;

struct Inner {
  std::uint8_t small = 0;
  std::optional<std::int64_t> big;
  std::vector<float> values;
};
auto json_shape(json::Tag<Inner>) {
  return json::record<Inner>("Inner", json::field("small", &Inner::small), json::field("big", &Inner::big),
                             json::field("values", &Inner::values).or_default({}));
}

enum class Colour { Red, Green, Blue };
auto json_shape(json::Tag<Colour>) { return json::enumeration<Colour>("red", "green", "blue"); }

struct First {
  std::string name;
  Colour colour = Colour::Red;
  std::optional<Inner> inner;
};
auto json_shape(json::Tag<First>) {
  return json::record<First>("First", json::field("name", &First::name), json::field("colour", &First::colour),
                             json::field("inner", &First::inner).omit_if_none());
}

struct Second {
  bool flag = false;
  double ratio = 0;
};
auto json_shape(json::Tag<Second>) {
  return json::record<Second>("Second", json::field("flag", &Second::flag), json::field("ratio", &Second::ratio));
}

using Message = std::variant<First, Second>;
auto json_shape(json::Tag<Message>) {
  return json::tagged_union<Message>("Message", "type", json::kind<First>("first"), json::kind<Second>("second"));
}

bool all_finite(const Message& m) {
  if (const auto* second = std::get_if<Second>(&m)) return std::isfinite(second->ratio);
  const auto& first = std::get<First>(m);
  if (!first.inner) return true;
  return std::all_of(first.inner->values.begin(), first.inner->values.end(), [](float v) { return std::isfinite(v); });
}

std::size_t depth_of(const nlohmann::json& j) {
  std::size_t deepest = 0;
  if (j.is_structured()) {
    for (const auto& child : j) deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
  }
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Differential: both parsers take or refuse the same texts where their rules agree. They differ
  // on purpose in three places: nlohmann has no nesting limit (ours stops at 128 levels), ends its
  // input at a NUL byte, and refuses numbers beyond the double range (ours keeps their text).
  const auto ours = json::parse(text);
  std::optional<nlohmann::json> theirs;
  bool comparable = text.find('\0') == std::string_view::npos;
  try {
    theirs = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::out_of_range&) {
    comparable = false;
  } catch (const nlohmann::json::parse_error&) {
  }
  if (comparable && ours.ok() && !theirs) std::abort();
  if (comparable && !ours.ok() && theirs && depth_of(*theirs) < 128) std::abort();
  if (comparable && ours.ok()) {
    // Written back as parsed, it means the same to the other parser.
    const std::string written = json::write(*ours);
    if (nlohmann::json::parse(written, nullptr, false) != *theirs) std::abort();
  }

  // Records and tagged unions: what is read writes back to a text that reads the same (a number too
  // large for its float reads as infinity, which is written as null: those are left out).
  const auto message = json::read<Message>(text);
  if (!message.ok()) {
    if (message.error().display().size() > 4096) std::abort();  // peer text inside an error is cut short
  } else if (all_finite(*message)) {
    const std::string once = json::write(*message);
    auto again = json::read<Message>(once);
    if (!again.ok() || json::write(*again) != once) std::abort();
  }
  return 0;
}
