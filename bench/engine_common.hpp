#pragma once
// What the engine benchmarks share: an engine on a state directory of its own, a
// state directory seeded with a large but plausible history, and API calls made the
// way a local client makes them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/dispatch.hpp"
#include "engine/engine.hpp"
#include "protocol/cbor.hpp"
#include "rt/runtime.hpp"

namespace vantor::bench {

using Clock = std::chrono::steady_clock;
namespace api = engine::api;
using protocol::cbor::Map;
using protocol::cbor::Value;

double ms_between(Clock::time_point a, Clock::time_point b);
double median(std::vector<double> v);

// A fresh directory under BENCH_DIR (default /tmp), removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The start options of an engine on `state_dir`, its keys in keys.cbor there,
// listening on loopback.
engine::StartOptions options_for(const std::filesystem::path& state_dir);
// Aborts with the start error's text when the engine does not start.
engine::Engine start(rt::Runtime& rt, const std::filesystem::path& state_dir);
void stop(rt::Runtime& rt, const engine::Engine& e);

// Starts an engine on an empty `state_dir` (so state.db and the keys are the real
// ones), fills in `peers` trusted peers and `transfers` transfer rows split evenly
// between the directions, and stops it again.
struct SeedCounts {
  std::uint32_t peers = 1000;
  std::uint32_t transfers = 100000;
};
void seed(rt::Runtime& rt, const std::filesystem::path& state_dir, SeedCounts counts);

// Copies a seeded state directory, so that every run starts from the same rows.
void copy_state_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// One API call on a client's context; aborts when it fails.
Value call(rt::Runtime& rt, const api::RequestContext& ctx, std::uint16_t method, Map params = {});
// session.hello at the engine's own minor.
void hello(rt::Runtime& rt, const api::RequestContext& ctx);

// A parameter map of one entry.
Map param(std::uint64_t key, Value v);
const Value* field(const Value& map, std::uint64_t key);

}  // namespace vantor::bench
