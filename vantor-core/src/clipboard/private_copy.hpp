#pragma once
// The clipboard engine's smaller operations: the last received item (clip.get), the
// sync switch at run time, the private copy of a pairing link (put on the local
// clipboard, never synced, removed again after 60 s, when its pairing ends, on a newer
// copy or at stop) and the clipboard part of engine stop.
//
// The private copy is removed from the clipboard only while the clipboard still holds
// exactly the copied text: what the user copied meanwhile is never touched.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clipboard/engine.hpp"

namespace vantor::clipboard::engine {

inline constexpr std::chrono::seconds PRIVATE_COPY_LIFETIME{60};

// A copy of the last received item, under the received-item mutex: never waits for a
// clipboard write. None when there is none or that mutex is poisoned.
std::optional<ReceivedItem> current_item(ClipboardEngine& e);

// Switches clipboard sync on or off now.
void apply_settings(const EnginePtr& e, bool enabled);

// Puts the text on the clipboard privately. False when it was not copied (no backend
// able to write privately, the engine stopping, or the write refused).
boost::asio::awaitable<bool> copy_private(EnginePtr e, std::string text, InvitationHandle handle);
// Removes the private copy (of that invitation only, when a handle is given).
boost::asio::awaitable<void> clear_private_copy(EnginePtr e, std::optional<InvitationHandle> handle);
boost::asio::awaitable<void> expire_private_copy(EnginePtr e, std::uint64_t generation);

boost::asio::awaitable<void> stop(EnginePtr e);

}  // namespace vantor::clipboard::engine
