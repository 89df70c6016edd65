#pragma once
// Dial registrations in progress, per peer: links a dialer's query to its later
// attach so that two dials to one peer (or a dial and an incoming session) do not
// both become the peer's session. Ids start at 1 and are never reused. No I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantor::session::hub {

struct Registration {
  std::uint64_t id = 0;
  bool chosen = false;
};

class Registry {
 public:
  struct Inserted {
    bool refused = false;
    std::uint64_t id = 0;
  };
  // Refused (and no id used up) when the peer is already connected.
  Inserted insert(const std::string& peer, bool already_connected);
  // Makes id the peer's chosen registration and returns the others (which are
  // dropped); none when id is unknown or another one is already chosen (id is then
  // dropped as well).
  std::optional<std::vector<std::uint64_t>> others_of(const std::string& peer, std::uint64_t id);
  // Drops and returns every registration of the peer that is not chosen.
  std::vector<std::uint64_t> sessions_of(const std::string& peer);
  void remove(const std::string& peer, std::uint64_t id);

  const std::vector<Registration>* of(const std::string& peer) const;

 private:
  std::unordered_map<std::string, std::vector<Registration>> peers_;
  std::uint64_t counter_ = 0;
};

}  // namespace vantor::session::hub
