// The task of a file received whole (transfer/whole_file.hpp): the write and flush, and
// the receiver job that takes them in, on one pool thread one after the other.
#include <boost/asio/co_spawn.hpp>

#include "transfer/engine_internal.hpp"
#include "transfer/whole_file.hpp"
#include "util/chunk_pool.hpp"

namespace vantor::transfer::engine {
using namespace detail;

namespace {

awaitable<void> whole_file_task(EnginePtr e, std::shared_ptr<receiver::WholeFileHint> hint,
                                std::shared_ptr<ps::TransferData> data) {
  if (e->halted()) {
    chunk_pool::give(std::move(data->data));
    co_return;
  }
  auto work = [hint, data] { return receiver::write_whole_file(*hint, data->data); };
  auto take = [hint, data, store = e->store](receiver::ReceiverState& r,
                                            std::optional<std::optional<receiver::WholeFileWrite>> w)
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
  };
  auto got = co_await receiver_job_after(e, std::move(work), std::move(take));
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

}  // namespace

bool detail::take_whole_file(const EnginePtr& e, StreamKey stream, ps::TransferData& d) {
  if (!e->whole_files) return false;
  auto hint = e->whole_files->take(stream, d.offset, d.data.size());
  if (!hint) return false;
  auto task = whole_file_task(e, std::make_shared<receiver::WholeFileHint>(std::move(*hint)),
                              std::make_shared<ps::TransferData>(std::move(d)));
  asio::co_spawn(e->rt.executor(), std::move(task), e->rt.supervised("transfer_whole_file"));
  return true;
}

}  // namespace vantor::transfer::engine
