#include "logging/filter.hpp"

#include <algorithm>

#include "text.hpp"

namespace pelmor::log {

namespace {

// Module paths: identifier characters and "::" separators. Span and field selectors are not
// supported and make the directive invalid.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

std::optional<std::uint8_t> parse_level(std::string_view text) noexcept {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::uint8_t i = 0; i < 6; ++i) {
    if (iequals(text, kNames[i])) return i;
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<std::uint8_t>(text[0] - '0');
  return std::nullopt;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Stable: of two directives for the same target the later one, placed first here, wins.
  std::reverse(directives_.begin(), directives_.end());
  std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
    const std::size_t la = a.target ? a.target->size() + 1 : 0, lb = b.target ? b.target->size() + 1 : 0;
    return la > lb;
  });
  for (const auto& d : directives_) max_level_ = std::max(max_level_, d.level);
}

std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim_blanks(text.substr(0, comma));
    if (!piece.empty()) {
      Directive d;
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        d.level = *level;
      } else {
        const auto target = trim_blanks(piece.substr(0, eq));
        auto level = parse_level(trim_blanks(piece.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        d.target = std::string(target);
        d.level = *level;
      }
      out.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(out));
}

Filter Filter::from_env_value(const char* raw) {
  static const Filter kDefault(std::vector<Directive>{Directive{std::nullopt, 3}});
  if (raw == nullptr) return kDefault;
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) return kDefault;
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : kDefault;
}

bool Filter::admits(Level level, std::string_view target) const noexcept {
  const auto lv = static_cast<std::uint8_t>(level);
  if (lv > max_level_) return false;
  for (const auto& d : directives_) {
    if (!d.target || target_matches(*d.target, target)) return lv <= d.level;
  }
  return false;
}

}  // namespace pelmor::log
