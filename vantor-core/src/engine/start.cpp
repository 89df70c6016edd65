/*
 * Fills the records an engine start begins with, using defaults that the host's own parts can then
 * replace. replace_file_hook works on a record that already exists, so it comes after
 * default_hooks.
 */
#include "engine/start.hpp"

#include <utility>

#include "clock/timestamp.hpp"
#include "engine/relay/tables.hpp"

namespace vantor::engine::start {

namespace {

class SystemClock final : public TransferClock {
 public:
  // Each reading asks the clock anew, so two readings within one operation may differ.
  std::uint64_t stamp_ms() override { return clock::now_unix_ms(); }
  std::uint64_t expiry_base_ms() override { return clock::now_unix_ms(); }
  std::uint64_t activity_ms() override { return clock::now_unix_ms(); }
};

class NoHook final : public TransferHook {
 public:
  std::uint64_t at_point(std::uint32_t) override { return 0; }
  std::uint64_t on_bytes(std::uint64_t) override { return 0; }
  std::uint64_t on_state(std::uint32_t) override { return 0; }
};

}  // namespace

Result<RelayContext, relay_client::RelayError> relay_context(const std::vector<Bytes>& relay_roots) {
  // The only step that reports an error comes first, so no tables are created for a start that
  // fails here. Each call makes new tables; tasks share them by copying the returned context.
  auto tls = relay_client::tls::client_config(relay_roots);
  if (!tls) return unexpected(std::move(tls).error());
  return RelayContext{std::move(*tls), std::make_shared<relay::ListenerTable>(),
                      std::make_shared<relay::StatusTable>()};
}

HostHooks default_hooks(store::StateDb db) {
  // The fields are filled by position, so this order must follow the declaration of HostHooks.
  return HostHooks{
      std::move(db),
      std::make_shared<SystemClock>(),
      std::make_shared<NoHook>(),
      transfer::fs::os_file_hook(),
      std::make_shared<std::atomic<std::uint64_t>>(0),
  };
}

void replace_file_hook(HostHooks& hooks, const StartOptions& opts) {
  if (opts.file_hook) hooks.file_hook = opts.file_hook;
}

void set_handle(StartOptions& opts, keystore::KeyStorePtr key_store) {
  opts.key_store = std::move(key_store);
}

}  // namespace vantor::engine::start
