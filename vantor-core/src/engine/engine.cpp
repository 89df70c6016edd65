#include "engine/engine.hpp"

#include "engine/engine_parts.hpp"

namespace vantor::engine {

StartError StartError::of_state(state::StateError e, std::uint8_t stage) {
  StartError out;
  out.kind = Kind::State;
  out.state = std::move(e);
  out.stage = stage;
  return out;
}

StartError StartError::of(Kind kind, std::string text) {
  StartError out;
  out.kind = kind;
  out.text = std::move(text);
  return out;
}

std::string StartError::display() const {
  if (kind == Kind::State && state) return state->fmt();
  return text;
}

EngineRecord::EngineRecord(rt::Runtime& rt) : runtime(rt) {}

// Parts go first (the database among them), the lock file last.
EngineRecord::~EngineRecord() { parts.reset(); }

void EngineRecord::track_task(rt::TaskHandle handle) {
  auto held = tasks_.lock_ignoring_poison();
  std::erase_if(*held, [](const rt::TaskHandle& t) { return t.is_finished(); });
  held->push_back(std::move(handle));
}

std::size_t EngineRecord::task_count() { return tasks_.lock_ignoring_poison()->size(); }

bool EngineRecord::shutting_down() const { return parts && parts->shutdown.subscribe().get(); }

api::RequestContext start_helper(const Engine& engine) {
  api::RequestContext ctx{engine,
                          std::make_shared<ipc::FrameQueue>(engine->runtime.executor(), engine->event_buffer_limit),
                          std::make_shared<std::atomic<std::uint32_t>>(0),
                          std::make_shared<std::atomic<std::uint32_t>>(ipc::NO_MINOR)};
  engine->events->add(ipc::ConnectionEntry{ctx.queue, ctx.mask, ctx.minor});
  return ctx;
}

}  // namespace vantor::engine
