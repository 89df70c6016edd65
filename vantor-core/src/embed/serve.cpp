#include "embed/serve.hpp"

namespace vantor::embed {

boost::asio::awaitable<void> watch_in_process(rt::TaskHandle server, std::shared_ptr<void> shared,
                                              std::shared_ptr<void> notify) {
  // The server task's own failure was already reported where it happened; the only
  // job left here is the release.
  co_await server.finished();
  shared.reset();
  notify.reset();
}

}  // namespace vantor::embed
