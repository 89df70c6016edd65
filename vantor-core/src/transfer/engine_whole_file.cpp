// The tasks of a file received whole (transfer/whole_file.hpp): the part file made early
// on the pool, the write and flush, and the receiver job that takes them in, queued from
// the pool thread that wrote.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "transfer/engine_internal.hpp"
#include "transfer/whole_file.hpp"
#include "util/chunk_pool.hpp"

namespace vantor::transfer::engine {
using namespace detail;

namespace {

using receiver::ReceiverState;

// Where the DATA's step runs: posted to the pool, or on the pool thread that just made
// its file (the DATA came while the file was being made).
enum class Launch : std::uint8_t { pool, here };

template <class Job>
awaitable<void> whole_file_task(EnginePtr e, std::shared_ptr<receiver::WholeFileHint> hint, std::shared_ptr<Job> job,
                                rt::Answer<bool> answer) {
  const bool told = (co_await answer.get()).has_value();
  e->store->job_finished();
  auto got = outcome_of<typename Job::R>(*job, told, *e->store);
  note_result(*e, got);
  if (got || got.error().kind() == EngineError::Kind::InjectedCrash) {
    deliver(*e, std::move(got));
    co_return;
  }
  const StreamKey stream = hint->stream;
  // Its records refused by a full or failing state disk: parked at its durable offset,
  // as a lost data job's stream is.
  if (lost_to_refusal(got.error())) {
    co_await park_lost_streams(e, std::vector<StreamKey>{stream});
    co_return;
  }
  // Lost otherwise: the stream fails as a lost data or checkpoint job fails it, and the
  // sender hears of it even when that cannot be recorded either.
  const Id16 id = hint->key.transfer_id;
  auto fail = [stream, id](receiver::ReceiverState& r) -> Result<Effects, EngineError> {
    return receiver::fail_stream(r, stream, id);
  };
  auto failed = co_await receiver_job(e, std::move(fail));
  if (!failed) {
    Effects fx;
    fx.send_cancel(stream, id, 302);
    failed = std::move(fx);
  }
  deliver(*e, std::move(failed));
}

// The write and flush, then the job that takes them in, as receiver_job_after runs them,
// except that the write may start on this very thread.
void start_step(const EnginePtr& e, receiver::WholeFileStep step, Launch launch) {
  auto hint = std::make_shared<receiver::WholeFileHint>(std::move(step.hint));
  auto data = std::move(step.data);
  if (e->halted()) {
    chunk_pool::give(std::move(data->data));
    return;  // a file made early is closed with `step`: a stray part file for the sweep
  }
  auto work = [hint, data, early = std::move(step.file)]() mutable {
    return receiver::write_whole_file(*hint, std::move(early), data->data);
  };
  auto take = with_staging_handed_on([hint, data, store = e->store](
                                         ReceiverState& r, std::optional<std::optional<receiver::WholeFileWrite>> w)
                                         -> Result<Effects, EngineError> {
    // Halted meanwhile by another job's crash point: nothing more is written.
    if (store->halted.load()) {
      chunk_pool::give(std::move(data->data));
      return Effects{};
    }
    // A write that threw is left to the data path, as one that failed.
    std::optional<receiver::WholeFileWrite> written;
    if (w) written = std::move(*w);
    auto done = receiver::on_whole_file(r, mono_now(), *hint, std::move(written), *data);
    chunk_pool::give(std::move(data->data));  // written or refused: the buffer goes round again
    return done;
  });
  using Job = JobAfter<ReceiverState, decltype(work), decltype(take)>;
  auto job = std::make_shared<Job>(std::move(work), std::move(take));
  auto [reply, answer] = rt::oneshot<bool>(e->rt.executor());
  job->finished = std::move(reply);
  auto task = whole_file_task(e, hint, job, std::move(answer));
  asio::co_spawn(e->rt.executor(), std::move(task), e->rt.supervised("transfer_whole_file"));
  WorkThenQueue<ReceiverState, Job> go(e->store, &TransferStore::receiver, &TransferStore::receiver_jobs,
                                       std::move(job));
  if (launch == Launch::here) {
    go();
  } else {
    asio::post(e->rt.blocking_executor(), std::move(go));
  }
}

awaitable<void> remove_unowned_task(EnginePtr e, receiver::WholeFileHint hint) {
  auto op = [hint = std::move(hint)](ReceiverState& r) { return receiver::remove_unowned_whole_file(r, hint); };
  log_failure(co_await receiver_job(e, std::move(op)), "remove early part file");
}

class Runner final : public receiver::WholeFileRunner {
 public:
  explicit Runner(std::weak_ptr<TransferEngine> e) : e_(std::move(e)) {}
  void post(std::function<void()> fn) override {
    if (auto e = e_.lock()) asio::post(e->rt.blocking_executor(), std::move(fn));
  }
  void carry_on(receiver::WholeFileStep step) override {
    auto e = e_.lock();
    if (!e) {
      chunk_pool::give(std::move(step.data->data));
      return;
    }
    start_step(e, std::move(step), Launch::here);
  }
  void dispose(receiver::WholeFileHint hint, std::unique_ptr<fs::HookFile> file) override {
    file.reset();
    auto e = e_.lock();
    if (!e || e->halted()) return;  // a stray part file for the sweep at start
    auto task = remove_unowned_task(e, std::move(hint));
    asio::co_spawn(e->rt.executor(), std::move(task), e->rt.supervised("transfer_whole_file"));
  }

 private:
  std::weak_ptr<TransferEngine> e_;
};

}  // namespace

void detail::lend_whole_files(const EnginePtr& e) {
  if (e->whole_files) e->whole_files->lend(std::make_shared<Runner>(e));
}

bool detail::take_whole_file(const EnginePtr& e, StreamKey stream, ps::TransferData& d) {
  if (!e->whole_files) return false;
  receiver::WholeFileStep step;
  switch (e->whole_files->take(stream, d, step)) {
    case receiver::WholeFiles::Took::no:
      return false;
    case receiver::WholeFiles::Took::handed_over:
      return true;  // the thread that makes its file carries on with it
    case receiver::WholeFiles::Took::step:
      start_step(e, std::move(step), Launch::pool);
      return true;
  }
  return false;
}

}  // namespace vantor::transfer::engine
