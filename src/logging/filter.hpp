#pragma once
// The log filter: comma-separated directives, each a level alone or "target=level".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace pelmor::log {

struct Directive {
  std::optional<std::string> target;  // none: applies to every target
  std::uint8_t level = 0;             // 0 off, 1 error ... 5 trace
};

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Reads the variable's raw value (nullptr when unset), with the fallback rules: unset, invalid
  // UTF-8 or any invalid directive give "info"; an empty value (or commas only) admits nothing.
  static Filter from_env_value(const char* raw);
  // Parses a list of directives; none when any of them is invalid.
  static std::optional<Filter> parse(std::string_view text);

  bool admits(Level level, std::string_view target) const noexcept;
  // The most verbose level any event could pass at (0 when nothing passes).
  std::uint8_t max_level() const noexcept { return max_level_; }

 private:
  std::vector<Directive> directives_;  // most specific (longest target) first; bare level last
  std::uint8_t max_level_ = 0;
};

std::optional<std::uint8_t> parse_level(std::string_view text) noexcept;

}  // namespace pelmor::log
