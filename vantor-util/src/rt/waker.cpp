#include "rt/waker.hpp"

#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/io_helpers.hpp"

namespace vantor::rt::detail {
namespace asio = boost::asio;

// Waits still pending when their io_context shuts down: their handlers (and with them
// the suspended coroutine frames) are destroyed then, as Asio does for its own
// operations, instead of leaking in a cycle of frame -> waker -> handler -> frame.
// The pending wakers form a list through themselves: a wait costs no allocation here.
class PendingWaits : public asio::execution_context::service {
 public:
  using key_type = PendingWaits;
  static inline asio::execution_context::id id;
  // A Runtime adds its helpers before anything can wait on it, so they are looked up
  // once here instead of by every waker.
  explicit PendingWaits(asio::execution_context& ctx)
      : service(ctx), helpers(asio::has_service<IoHelpers>(ctx) ? &asio::use_service<IoHelpers>(ctx) : nullptr) {}

  IoHelpers* const helpers;

  bool add(Waker* w) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    if (w->listed_.load(std::memory_order_relaxed)) return true;
    w->prev_ = nullptr;
    w->next_ = head_;
    if (head_) head_->prev_ = w;
    head_ = w;
    w->listed_.store(true, std::memory_order_relaxed);
    return true;
  }
  void remove(Waker* w) {
    std::lock_guard lock(mutex_);
    unlink_locked(w);
  }

 private:
  void unlink_locked(Waker* w) {
    if (!w->listed_.load(std::memory_order_relaxed)) return;
    if (w->prev_) w->prev_->next_ = w->next_;
    else head_ = w->next_;
    if (w->next_) w->next_->prev_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
    w->listed_.store(false, std::memory_order_release);
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Waker>> pending;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      while (Waker* w = head_) {
        // A waker whose last owner is going waits in its destructor for this lock; it
        // is unlisted and left alone.
        if (auto strong = w->weak_from_this().lock()) pending.push_back(std::move(strong));
        unlink_locked(w);
      }
    }
    for (auto& w : pending) w->abandon();
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  Waker* head_ = nullptr;
};

namespace {
PendingWaits& pending_waits(const Executor& ex) {
  return asio::use_service<PendingWaits>(asio::query(ex, asio::execution::context));
}

// Always posted, never run inline: fire() may be called under a caller's lock. The
// handler runs on its own associated executor (the waiting task's strand).
void complete(asio::any_completion_handler<void(bool)> h, const Executor& fallback, bool value) {
  asio::post(fallback, asio::append(std::move(h), value));
}
}  // namespace

// A fired wait's completion is queued, not yet run, when the waiter may still be
// cancelled (the other branch of `a || b` won meanwhile). The completion then reports
// "cancelled", so the waiter takes nothing that its caller would throw away; the
// waker stays fired, so the next wait completes at once.
void Waker::deliver_fired(asio::any_completion_handler<void(bool)> h, Handoff handoff) {
  auto target = asio::get_associated_executor(h, ex_);
  auto run = [self = shared_from_this(), h = std::move(h)]() mutable {
    bool value = true;
    {
      std::lock_guard lock(self->mutex_);
      value = !self->revoked_;
      self->revoked_ = false;
      self->delivering_ = false;
    }
    std::move(h)(value);
  };
  if (handoff == Handoff::continuation)
    asio::defer(ex_, asio::bind_executor(target, std::move(run)));
  else {
    // Read first: once posted, the waiter may run on another thread and drop us.
    IoHelpers* helpers = helpers_;
    asio::post(ex_, asio::bind_executor(target, std::move(run)));
    if (helpers) helpers->hand_off();
  }
}

std::shared_ptr<Waker> Waker::make(const Executor& ex, Handoff handoff) {
  return std::make_shared<Waker>(Key{}, ex, handoff);
}

Waker::Waker(Key, const Executor& ex, Handoff handoff)
    : ex_(ex), handoff_(handoff), registry_(&pending_waits(ex)), helpers_(registry_->helpers) {}

// Listed only while a wait is pending, which its handler keeps us alive for; this is
// for a wait that ends without fire, cancel or abandon. Unlisted means the registry
// is not touched: it may be gone with its context.
Waker::~Waker() {
  if (listed_.load(std::memory_order_acquire)) registry_->remove(this);
}

void Waker::fire() { fire_with(handoff_); }

void Waker::fire_here() { fire_with(Handoff::continuation); }

void Waker::fire_with(Handoff handoff) {
  asio::any_completion_handler<void(bool)> h;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    h.swap(waiting_);
    delivering_ = static_cast<bool>(h);
  }
  if (h) {
    registry_->remove(this);
    deliver_fired(std::move(h), handoff);
  }
}

bool Waker::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void Waker::cancel() {
  asio::any_completion_handler<void(bool)> h;
  {
    std::lock_guard lock(mutex_);
    h.swap(waiting_);
    if (!h && delivering_) revoked_ = true;
  }
  if (h) {
    registry_->remove(this);
    complete(std::move(h), ex_, false);
  }
}

void Waker::abandon() {
  asio::any_completion_handler<void(bool)> h;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    h.swap(waiting_);
  }
  // h is destroyed here, outside the lock: that may destroy the frames that own us.
  auto keep = shared_from_this();
  h = nullptr;
}

void Waker::start(asio::any_completion_handler<void(bool)> handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  // Registered before the handler is stored, so that fire() and cancel() always find
  // an entry to remove; a context already shut down gets no new waits.
  auto& registry = *registry_;
  if (!registry.add(this)) return;  // handler destroyed, like Asio's own
  bool deliver = false;
  {
    std::lock_guard lock(mutex_);
    if (!fired_ && !abandoned_) {
      waiting_.swap(handler);
    } else if (!abandoned_) {
      deliver = delivering_ = true;
    }
  }
  // Per Asio's rule the caller emits on its own executor, so this cannot race with
  // the emit; a late emit finds nothing waiting (or delivered) and does nothing.
  if (slot.is_connected() && (!handler || deliver)) {
    slot.assign([self = shared_from_this()](asio::cancellation_type) { self->cancel(); });
  }
  if (handler) {  // fired (or abandoned) before we got here
    registry.remove(this);
    if (deliver) deliver_fired(std::move(handler), handoff_);
  }
}


asio::awaitable<bool> Waker::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [self = shared_from_this()](auto handler) { self->start(std::move(handler)); }, asio::use_awaitable);
}

}  // namespace vantor::rt::detail
