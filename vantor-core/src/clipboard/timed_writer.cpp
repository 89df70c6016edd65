#include "clipboard/timed_writer.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clipboard/backend.hpp"
#include "util/bytes.hpp"

namespace vantor::clipboard::engine {

namespace {

// One write and its answer. The writer thread fills `result`; the caller waits on it.
struct Request {
  std::string text;
  std::optional<bool> result;
};

}  // namespace

struct TimedWriter::Shared {
  std::mutex mutex;
  std::condition_variable work;    // a request arrived, or quit
  std::condition_variable answer;  // a request was answered
  std::shared_ptr<Request> pending;
  bool quit = false;
  bool busy = false;  // inside the backend's write
  std::thread thread;
};

TimedWriter::TimedWriter(std::shared_ptr<ClipboardBackend> backend, std::chrono::steady_clock::duration deadline)
    : shared_(std::make_shared<Shared>()), backend_(std::move(backend)), deadline_(deadline) {}

TimedWriter::~TimedWriter() {
  std::unique_lock lock(shared_->mutex);
  shared_->quit = true;
  if (shared_->pending) wipe(shared_->pending->text);
  shared_->pending.reset();
  const bool stuck = shared_->busy;
  std::thread t = std::move(shared_->thread);
  lock.unlock();
  shared_->work.notify_all();
  if (!t.joinable()) return;
  // A thread stuck in a hanging backend is left behind; it holds what it uses.
  if (stuck) t.detach();
  else t.join();
}

bool TimedWriter::write(std::string_view text) {
  const auto caps = backend_->capabilities();
  if (!caps || !caps->apply) return false;
  const auto deadline = std::chrono::steady_clock::now() + deadline_;
  auto req = std::make_shared<Request>();
  req->text.assign(text);
  std::unique_lock lock(shared_->mutex);
  if (!shared_->thread.joinable()) shared_->thread = std::thread(writer_loop, shared_, backend_);
  if (shared_->pending) {  // callers are serialised; a leftover would be a withdrawn write
    wipe(shared_->pending->text);
    shared_->pending->result = false;
  }
  shared_->pending = req;
  shared_->work.notify_one();
  const bool answered = shared_->answer.wait_until(lock, deadline, [&] { return req->result.has_value(); });
  if (!answered) {
    if (shared_->pending == req) {  // never started: withdraw it
      wipe(req->text);
      shared_->pending.reset();
    }
    return false;
  }
  return *req->result;
}

bool TimedWriter::needs_echo_hash() const {
  const auto caps = backend_->capabilities();
  return !caps || !caps->suppresses_own_writes;
}

void TimedWriter::writer_loop(std::shared_ptr<Shared> s, std::shared_ptr<ClipboardBackend> backend) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->work.wait(lock, [&] { return s->quit || s->pending; });
    if (s->quit) return;
    auto req = std::move(s->pending);
    s->busy = true;
    lock.unlock();
    const bool ok = backend->write(req->text);
    wipe(req->text);
    lock.lock();
    s->busy = false;
    req->result = ok;
    s->answer.notify_all();
  }
}

}  // namespace vantor::clipboard::engine
