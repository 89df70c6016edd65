/*
 * Shapes the stored pairing secrets by role after one read of the store: when the peer supplies
 * the relay only the discovery secret goes out, otherwise the name, the shared relay and a newly
 * drawn rendezvous key go with it.
 */
#include "pairing/own_secrets.hpp"

namespace vantor::pairing::exchange {

boost::asio::awaitable<store::DbResult<std::pair<OwnSecrets, std::optional<store::SecretKey32>>>> own_secrets(
    rt::Runtime& rt, std::optional<std::string> name, const sqlite_store::SqlitePairingStore& store,
    PeerSuppliesRelay peer_supplies_relay) {
  using Out = std::pair<OwnSecrets, std::optional<store::SecretKey32>>;
  auto read = co_await sqlite_store::pairing_secrets(rt, store);
  if (!read) co_return unexpected(std::move(read).error());
  OwnSecrets out;
  out.discovery_secret = read->discovery_secret;
  if (peer_supplies_relay == PeerSuppliesRelay::yes) co_return Out(std::move(out), std::nullopt);  // relay token wiped with `read`
  auto key = store::draw_secret32();
  if (!key) co_return unexpected(std::move(key).error());
  out.shared_relay = std::move(read->shared_relay);
  out.name = std::move(name);
  out.relay_rendezvous_key = *key;
  // The key goes out twice, so the caller keeps one after handing over the secrets.
  co_return Out(std::move(out), std::optional<store::SecretKey32>(*key));
}

}  // namespace vantor::pairing::exchange
