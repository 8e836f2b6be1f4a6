#pragma once
// One monitor as the page is told about it.

#include <cstdint>
#include <string>

#include "json/json.hpp"

namespace pelmor {

struct MonitorInfo {
  std::uint64_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// Written with keys "index", "name", "width", "height", "isPrimary", in that order.
inline auto json_shape(json::Tag<MonitorInfo>) {
  using T = MonitorInfo;
  return json::record<T>("MonitorInfo", json::field("index", &T::index), json::field("name", &T::name),
                         json::field("width", &T::width), json::field("height", &T::height),
                         json::field("isPrimary", &T::is_primary));
}

}  // namespace pelmor
