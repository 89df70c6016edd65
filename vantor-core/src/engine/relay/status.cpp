/*
 * Turns what a running listener's handle reports into the relay state shown to clients and the
 * figures used for token renewal. The lookups by key take the table lock, find the entry and read
 * its handle, while status_entry is handed an entry and takes no lock itself. Status::Registered
 * is the one status that counts as connected.
 */
#include "engine/relay/status.hpp"

namespace vantor::engine::relay {
namespace {

namespace api = protocol::api;
using relay_client::listener::Failure;
using relay_client::listener::Status;

std::optional<api::RelayFailure> reason_of(std::optional<Failure> f) {
  if (!f) return std::nullopt;
  switch (*f) {
    case Failure::Unreachable: return api::RelayFailure::unreachable;
    case Failure::TlsFailure: return api::RelayFailure::tls_failure;
    case Failure::TokenRefused: return api::RelayFailure::token_refused;
    case Failure::RelayError: return api::RelayFailure::relay_error;
  }
  // Reached for a value outside the listed cases; without a default label, a compiler can still
  // warn when Failure gains a member.
  return api::RelayFailure::unreachable;
}

bool link_up(const ListenerEntry& e) { return e.handle->status.get() == Status::Registered; }

}  // namespace

RelayStatus status_entry(const RelayKey& key, const ListenerEntry& entry, api::ProvisionState provision) {
  RelayStatus s;
  s.url = key.url;
  s.supplied_by = key.supplied_by;
  s.shared = entry.shared;
  if (link_up(entry)) {
    s.connection = api::RelayConnection::connected;
  } else {
    s.connection = api::RelayConnection::not_connected;
    // Set just while the link is down, so a connected relay shows no failure.
    s.failure_reason = reason_of(entry.handle->failure.get());
  }
  if (entry.provisioned && !key.supplied_by) s.provision_state = provision;
  return s;
}

api::RelayConnection connection_state_of(ListenerTable& table, const RelayKey& key) {
  auto held = table.lock_ignoring_poison();
  auto it = held->find(key);
  if (it == held->end() || !link_up(it->second)) return api::RelayConnection::not_connected;
  return api::RelayConnection::connected;
}

std::optional<api::RelayFailure> failure_reason_of(ListenerTable& table, const RelayKey& key) {
  auto held = table.lock_ignoring_poison();
  auto it = held->find(key);
  // An older failure still held by a registered listener is not reported.
  if (it == held->end() || link_up(it->second)) return std::nullopt;
  return reason_of(it->second.handle->failure.get());
}

LinkHealth status_of(ListenerTable& table, const RelayKey& key) {
  auto held = table.lock_ignoring_poison();
  auto it = held->find(key);
  if (it == held->end()) return {};
  const auto& h = *it->second.handle;
  return LinkHealth{h.status.get() == Status::Registered, h.failure.get() == Failure::TokenRefused,
                    h.failed_attempts.get()};
}

void connections_clear(ListenerTable& table) {
  auto held = table.lock_ignoring_poison();
  // Destroying the entries aborts both tasks of each one, while the table lock is held.
  held->clear();
}

}  // namespace vantor::engine::relay
