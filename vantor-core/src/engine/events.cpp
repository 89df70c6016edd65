#include "engine/events.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace vantor::engine::events {

namespace {

constexpr std::uint16_t KIND_PROGRESS = 6;
constexpr std::uint16_t FIRST_HELLO_ONLY_KIND = 8;

struct Cached {
  Minor minor = 0;
  std::optional<Bytes> frame;  // none: it could not be built for this minor
};

const std::optional<Bytes>& frame_for(std::vector<Cached>& cache, const protocol::ipc::Event& event, Minor m) {
  for (auto& c : cache)
    if (c.minor == m) return c.frame;
  auto frame = protocol::ipc::encode_frame(protocol::ipc::Frame{protocol::ipc::encode_event(event, m)});
  cache.push_back({m, frame ? std::optional<Bytes>(std::move(*frame)) : std::nullopt});
  return cache.back().frame;
}

}  // namespace

void publish(EventHub& hub, const protocol::ipc::Event& event, Minor min_minor, const Filter& skip) {
  const std::uint16_t k = event.kind();
  const Minor lowest = k >= FIRST_HELLO_ONLY_KIND ? std::max<Minor>(min_minor, 1) : min_minor;
  const bool droppable = k == KIND_PROGRESS;
  std::vector<Cached> cache;
  std::vector<ipc::FrameQueuePtr> filled;
  {
    auto held = hub.entries().lock_ignoring_poison();
    auto& list = *held;
    bool any_gone = false;
    for (auto& entry : list) {
      auto queue = entry.queue.lock();
      if (!queue || queue->closed()) {  // gone or closed: the entry leaves
        entry.queue.reset();
        any_gone = true;
        continue;
      }
      const std::uint32_t negotiated = entry.minor->load();
      Minor m = 0;
      if (negotiated >= 0x10000) {
        if (lowest != 0) continue;
      } else {
        m = static_cast<Minor>(std::min<std::uint32_t>(negotiated, ENGINE_MINOR));
        if (m < lowest) continue;
      }
      if (k >= 32 || !(entry.mask->load() & (std::uint32_t{1} << k))) continue;
      if (event.is_empty_for(m)) continue;
      if (skip && skip(m)) continue;
      const auto& frame = frame_for(cache, event, m);
      if (!frame) continue;
      // Other outcomes do not matter here: a queue the push closed leaves at the next publish.
      if (queue->push_quietly(*frame, droppable) == ipc::PushOutcome::queued) filled.push_back(std::move(queue));
    }
    // Removed in place: copying the kept entries costs every publish a reference count
    // round trip per connection.
    if (any_gone) std::erase_if(list, [](const ipc::ConnectionEntry& e) { return e.queue.expired(); });
  }
  hub.wakes().add(std::move(filled));
  for (auto& c : cache)
    if (c.frame) wipe(*c.frame);
}

bool live_connections(EventHub& hub, std::uint16_t kind) {
  if (kind >= 32) return false;
  const std::uint32_t bit = std::uint32_t{1} << kind;
  auto held = hub.entries().lock_ignoring_poison();
  for (const auto& entry : *held) {
    if (!(entry.mask->load() & bit)) continue;
    if (auto q = entry.queue.lock(); q && !q->closed()) return true;
  }
  return false;
}

}  // namespace vantor::engine::events

namespace vantor::engine {

std::shared_ptr<Conditions> make_conditions(events::EventHubPtr hub) {
  // Publishes under the set's lock, before the connection list: the documented order.
  return std::make_shared<Conditions>([hub = std::move(hub)](Condition c, bool on) {
    const protocol::ipc::Event ev{protocol::ipc::ConditionChanged{static_cast<protocol::api::EngineCondition>(c), on}};
    events::publish(*hub, ev);
  });
}

}  // namespace vantor::engine
