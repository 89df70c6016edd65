/*
 * Filters log calls by level and target, writes the accepted ones as single lines to standard
 * output, and hands them to observers as records. The calls share one lazily created State: init()
 * replaces its directive list, enabled() reads the list, and write() asks enabled() before it
 * renders anything. A shared mutex lets log calls run side by side, while init() and observer
 * changes take it exclusively. Until init() runs, info and above pass for every target.
 */
#include "util/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <cctype>
#include <cstdlib>
#include <optional>

namespace vantor::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct State {
  std::shared_mutex mu;
  std::vector<Directive> directives{{"", Level::info}};
  // Ids only grow, so iteration calls the observers in the order they were registered.
  std::map<std::uint64_t, std::function<void(const Record&)>> observers;
  std::uint64_t next_id = 1;
  std::shared_ptr<spdlog::logger> logger;
};

State& state() {
  static State* s = [] {
    auto* st = new State;  // never destroyed: logging may happen during static teardown
    // Log lines go to standard output; NO_COLOR (non-empty) turns colour codes off.
    const char* no_color = std::getenv("NO_COLOR");
    auto mode = no_color && *no_color ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    st->logger = spdlog::stdout_color_mt("brindlex", mode);
    st->logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
    // Lets everything through, because the directives have already decided by the time write()
    // reaches the logger.
    st->logger->set_level(spdlog::level::trace);
    return st;
  }();
  return *s;
}

std::optional<Level> parse_level(std::string_view s) {
  if (s == "trace") return Level::trace;
  if (s == "debug") return Level::debug;
  if (s == "info") return Level::info;
  if (s == "warn") return Level::warn;
  if (s == "error") return Level::error;
  if (s == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

// A prefix matches only up to a module boundary: "vantor_core" covers itself and
// "vantor_core::engine", but not "vantor_core2". An empty prefix covers every target.
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

Level level_for(const std::vector<Directive>& ds, std::string_view target) {
  // The most specific (longest) matching directive wins.
  const Directive* best = nullptr;
  // With >= the later of two equally long directives wins, so "info,debug" gives debug. A target
  // that nothing matches gets off: under "vantor_core=debug" alone, other targets are silent.
  for (const auto& d : ds)
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  return best ? best->level : Level::off;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// Doubles go through std::to_string, which writes six decimals: 0.5 becomes 0.500000.
std::string render(const Field& f) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return v;
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else return std::to_string(v);
      },
      f.value);
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v)
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

// Control bytes become \x and two hex digits, so a newline is written as \x0a and the entry stays
// on one line.
void append_quoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') { out.push_back('\\'); out.push_back(c); }
    else if (static_cast<unsigned char>(c) < 0x20) { out += "\\x"; out.push_back("0123456789abcdef"[(c >> 4) & 15]); out.push_back("0123456789abcdef"[c & 15]); }
    else out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

// The list is built before the lock is taken, so concurrent log calls see either the whole old
// filter or the whole new one.
std::vector<std::string> init(std::string_view filter) {
  std::vector<Directive> ds;
  std::vector<std::string> bad;
  std::size_t pos = 0;
  while (pos <= filter.size()) {
    std::size_t comma = filter.find(',', pos);
    std::string_view d = filter.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? filter.size() + 1 : comma + 1;
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (d.empty()) continue;
    std::size_t eq = d.find('=');
    // A lone word is tried as a level first: "debug" sets the default for every target, while a
    // module name enables that module from trace up.
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(d)) ds.push_back({"", *l});
      else if (valid_target(d)) ds.push_back({std::string(d), Level::trace});
      else bad.emplace_back(d);
      continue;
    }
    auto target = d.substr(0, eq);
    auto level = parse_level(d.substr(eq + 1));
    // Spaces are trimmed only at the ends of a directive, so "a = debug" is rejected for the space
    // left in its target.
    if (!level || !valid_target(target)) { bad.emplace_back(d); continue; }
    ds.push_back({std::string(target), *level});
  }
  if (ds.empty()) ds.push_back({"", Level::info});
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.directives = std::move(ds);
  return bad;
}

bool enabled(Level level, std::string_view target) {
  // Without this test a record at level off would pass, since off compares >= every level.
  if (level == Level::off) return false;
  auto& s = state();
  std::shared_lock lock(s.mu);
  return level >= level_for(s.directives, target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  Record rec{level, std::string(target), std::string(message), {}};
  std::string line;
  line.reserve(64 + message.size());
  line.append(target).append(": ").append(message);
  for (const auto& f : fields) {
    std::string v = render(f);
    line.push_back(' ');
    line.append(f.key).push_back('=');
    if (needs_quotes(v)) append_quoted(line, v); else line.append(v);
    // The record keeps the unquoted value; v is moved only after the line has used it.
    rec.fields.emplace_back(std::string(f.key), std::move(v));
  }
  auto& s = state();
  // The line is passed as an argument, so braces in a message are not read as format placeholders.
  s.logger->log(to_spd(level), "{}", line);
  // Held while the callbacks run, and not recursive: a callback must not log, call init(), or
  // create or destroy an Observer.
  std::shared_lock lock(s.mu);
  for (const auto& [id, fn] : s.observers) fn(rec);
}

Observer::Observer(std::function<void(const Record&)> fn) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  id_ = s.next_id++;
  s.observers.emplace(id_, std::move(fn));
}

Observer::~Observer() {
  auto& s = state();
  // Waits for callbacks in progress, so fn is not running and will not be called once the
  // destructor returns.
  std::unique_lock lock(s.mu);
  s.observers.erase(id_);
}

}  // namespace vantor::log
