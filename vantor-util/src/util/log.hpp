#pragma once
// Structured logging: a level, a target (the module path text), a fixed message and
// named fields. Never pass a secret as a field.
//   log::info(LOG, "file verified", {{"transfer", id_hex}, {"bytes", size}});
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Field(std::string_view k, I v) : key(k), value(static_cast<std::int64_t>(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Field(std::string_view k, I v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view k, double v) : key(k), value(v) {}

  std::string_view key;
  std::variant<std::string, bool, std::int64_t, std::uint64_t, double> value;
};
using Fields = std::initializer_list<Field>;

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // rendered values
};

// Installs the filter (comma-separated directives: "info", "vantor_core::engine=debug",
// "vantor_core::session"). Returns the directives that did not parse; they are skipped.
std::vector<std::string> init(std::string_view filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::error, t, m, f); }

// Tests: every record that passes the filter is also handed to the observer.
// Returns a handle; destroying it removes the observer.
class Observer {
 public:
  explicit Observer(std::function<void(const Record&)> fn);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace vantor::log
