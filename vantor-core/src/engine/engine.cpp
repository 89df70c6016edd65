#include "engine/engine.hpp"

#include "engine/engine_parts.hpp"
#include "engine/relay/status.hpp"
#include "clipboard/private_copy.hpp"

namespace vantor::engine {

StartError StartError::of_state(state::StateError e, std::uint8_t stage) {
  StartError out;
  out.kind = Kind::State;
  out.state = std::move(e);
  out.stage = stage;
  return out;
}

StartError StartError::of(Kind kind, std::string text, std::optional<state::StateError> beneath) {
  StartError out;
  out.kind = kind;
  out.text = std::move(text);
  out.state = std::move(beneath);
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

bool EngineRecord::shutting_down() const { return parts && parts->shutdown.get(); }

api::RequestContext start_helper(const Engine& engine) {
  api::RequestContext ctx{engine,
                          std::make_shared<ipc::FrameQueue>(engine->runtime.executor(), engine->event_buffer_limit),
                          std::make_shared<std::atomic<std::uint32_t>>(0),
                          std::make_shared<std::atomic<std::uint32_t>>(ipc::NO_MINOR)};
  engine->events->add(ipc::ConnectionEntry{ctx.queue, ctx.mask, ctx.minor});
  return ctx;
}

}  // namespace vantor::engine

namespace vantor::engine {

boost::asio::awaitable<void> shutdown(Engine engine) {
  if (!engine || !engine->parts) co_return;
  auto& p = *engine->parts;
  rt::Runtime& rt = engine->runtime;

  // 1. The signal the loops and dial tasks watch; no new dial starts from here on.
  p.shutdown.set(true);
  p.dialers->stop();

  // 2. The clipboard engine, then its backend's listener on the blocking pool.
  co_await clipboard::engine::stop(p.clipboard);
  if (auto backend = p.clipboard->backend) {
    auto stop_job = [backend] {
      backend->stop();
      return true;
    };
    (void)co_await rt::blocking(rt, std::move(stop_job));
  }

  // 3 and 4. The session hub, then every pairing.
  p.hub.shutdown();
  p.pairing->stopping->store(true);
  p.pairing->manager->shutdown();

  // 5 to 7. Every task, in the order of registration, then every dial task: cancel
  // all, then wait for each. A dial in the middle of an attempt would otherwise go on
  // for up to 40 s after this returns.
  std::vector<rt::TaskHandle> tasks;
  std::swap(tasks, *engine->tasks_.lock_ignoring_poison());
  for (auto& t : p.dialers->take_tasks()) tasks.push_back(std::move(t));
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)co_await t.finished();

  // 8. Discovery, at most 2 s.
  std::shared_ptr<discovery_link::Service> service;
  std::swap(service, *p.discovery.lock_ignoring_poison());
  if (service) co_await service->stop();

  // 9. The relay links.
  relay::connections_clear(*p.relays->relays.listeners);

  // 10. The QUIC endpoint: every connection closed, at most 2 s until idle.
  co_await transport::quic::shutdown(p.endpoint);

  // 11 and 12. state.db closes before engine.lock goes, so another engine may claim
  // the directory as soon as this returns.
  std::optional<state::EngineLock> lock;
  std::swap(lock, *engine->lock_file_.lock_ignoring_poison());
  if (lock)
    co_await dbq::close_and_unlock(rt, p.db, std::move(*lock));
  else
    (void)co_await dbq::open_memory(rt, p.db);
}

}  // namespace vantor::engine
