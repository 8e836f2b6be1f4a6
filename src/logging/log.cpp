// Placeholder until the formatter lands: message only, no filter.
#include "logging/log.hpp"

#include <cstdio>

namespace pelmor::log {

Field text(std::string_view name, std::string value) { return Field{name, Field::Kind::Text, std::move(value)}; }
Field display(std::string_view name, std::string value) { return Field{name, Field::Kind::Display, std::move(value)}; }
Field num(std::string_view name, std::int64_t v) { Field f{name, Field::Kind::Int}; f.i = v; return f; }
Field unum(std::string_view name, std::uint64_t v) { Field f{name, Field::Kind::Uint}; f.u = v; return f; }
Field real(std::string_view name, double v) { Field f{name, Field::Kind::Float}; f.f = v; return f; }
Field flag(std::string_view name, bool v) { Field f{name, Field::Kind::Bool}; f.b = v; return f; }
void install() {}
bool enabled(Level level, std::string_view) noexcept { return level <= Level::Info; }
void event(Level, std::string_view, std::string_view message, std::initializer_list<Field>) {
  std::printf("%.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace pelmor::log
