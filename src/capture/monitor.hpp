#pragma once
// One monitor as the page is told about it.

#include <cstdint>
#include <string>

namespace pelmor {

struct MonitorInfo {
  std::uint64_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

}  // namespace pelmor
