#pragma once
// The clipboard engine's state record, guarded by the clipboard mutex: the hybrid
// logical clock, the ids of recently seen items, the current winner, the last applied
// received item and the hash of a write whose echo is expected. Nothing but the clock
// value is persisted (meta row `clipboard_hlc`); the rest starts empty at every start.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/engine_helpers.hpp"
#include "clock/clock.hpp"
#include "state/error.hpp"
#include "store/state_db.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::clipboard::engine {

using Hash32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t CLIPBOARD_SEEN_CAPACITY = 1024;
inline constexpr std::size_t SEEN_ID_CAPACITY = CLIPBOARD_SEEN_CAPACITY;

// A peer's clipboard directions as stored in its row.
struct PeerFlags {
  bool clip_send = false;
  bool clip_receive = false;
};

// Where the clock value lives. Each call takes the state.db mutex for one statement.
class HlcStore {
 public:
  virtual ~HlcStore() = default;
  virtual Result<std::uint64_t, state::StateError> read_hlc() = 0;
  virtual Result<void, state::StateError> write_hlc(std::uint64_t hlc) = 0;
};

class PeerFlagSource {
 public:
  virtual ~PeerFlagSource() = default;
  // An unknown or revoked peer reads as both directions off, not as an error.
  virtual Result<PeerFlags, state::StateError> load_peer_flags(std::string_view peer_id) = 0;
};

// Both seams over the engine's one state.db connection.
class DbClipboardStore final : public HlcStore, public PeerFlagSource {
 public:
  explicit DbClipboardStore(vantor::store::StateDb db) : db_(std::move(db)) {}
  Result<std::uint64_t, state::StateError> read_hlc() override;
  Result<void, state::StateError> write_hlc(std::uint64_t hlc) override;
  Result<PeerFlags, state::StateError> load_peer_flags(std::string_view peer_id) override;

 private:
  vantor::store::StateDb db_;
};

// (hlc, origin) of the item the clipboard reflects: ordered by hlc, then by origin
// bytewise with a proper prefix first.
struct Winner {
  std::uint64_t hlc = 0;
  std::string origin;
  friend std::strong_ordering operator<=>(const Winner& a, const Winner& b);
  friend bool operator==(const Winner&, const Winner&) = default;
};

// The last applied received item. Its text is wiped when the record goes.
struct ReceivedItem {
  std::string content;
  std::string origin;
  std::int64_t received_at_ms = 0;
  ItemId id{};

  ReceivedItem() = default;
  ReceivedItem(std::string c, std::string o, std::int64_t at, ItemId i)
      : content(std::move(c)), origin(std::move(o)), received_at_ms(at), id(i) {}
  ReceivedItem(const ReceivedItem&) = default;
  ReceivedItem(ReceivedItem&&) noexcept = default;
  ReceivedItem& operator=(const ReceivedItem&) = default;
  ReceivedItem& operator=(ReceivedItem&& o) noexcept {
    if (this != &o) {
      wipe(content);
      content = std::move(o.content);
      origin = std::move(o.origin);
      received_at_ms = o.received_at_ms;
      id = o.id;
    }
    return *this;
  }
  ~ReceivedItem() { wipe(content); }
};

struct ClipboardState {
  std::string own_peer_id;
  SeenIds seen{CLIPBOARD_SEEN_CAPACITY};
  std::optional<ReceivedItem> last_received;
  std::optional<Winner> winner;
  std::shared_ptr<HlcStore> hlc_store;
  std::shared_ptr<PeerFlagSource> peer_flags;
  std::shared_ptr<const clock::Clock> clock;
  std::uint64_t last_hlc = 0;  // never above HLC_MAX
  std::optional<Hash32> expected_echo;
};

// The stored clock value as the state keeps it: at most 9223372036854775807.
std::uint64_t clamp_hlc(std::uint64_t stored);

// Reads the stored clock once; a store error fails it and the handles go with the
// call. A capacity of 0 is taken as 1. Blocks: run it on the blocking pool.
Result<ClipboardState, state::StateError> new_state(std::string own_peer_id, std::shared_ptr<HlcStore> hlc_store,
                                                    std::shared_ptr<PeerFlagSource> peer_flags,
                                                    std::shared_ptr<const clock::Clock> clock,
                                                    std::size_t seen_capacity);

// Records the id as the newest seen; answers whether it was seen before.
bool seen_insert(ClipboardState& state, const ItemId& id);

}  // namespace vantor::clipboard::engine
