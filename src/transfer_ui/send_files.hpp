#pragma once
// Offering files to devices through the engine bridge, one request at a time, and the
// summary of what went out. Targets and paths come from our own menus and dialogs; the
// engine judges the peer ids.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace brindlex::transfer_ui {

// Why a transfer request failed, as the page reads it.
struct TransferCommandError {
  // not_text: a file's path is not UTF-8, so the engine, which takes paths as text, is not asked.
  enum class Kind : std::uint8_t { invalid, unavailable, disconnected, refused, local, not_text };
  Kind kind = Kind::unavailable;
  std::string code;  // the error's wire name, for refused

  static TransferCommandError refused(std::string wire_name) { return {Kind::refused, std::move(wire_name)}; }
  bool operator==(const TransferCommandError&) const = default;
};
nlohmann::ordered_json to_json(const TransferCommandError& e);

struct FailedSend {
  std::string peer_id;
  std::string file_name;
  TransferCommandError error;
};

struct SendSummary {
  std::uint32_t sent = 0;
  std::uint32_t folders = 0;
  std::vector<FailedSend> failed;  // the first MAX_FAILED_LISTED failures
  std::uint32_t failed_total = 0;
};
constexpr std::size_t MAX_FAILED_LISTED = 50;
nlohmann::ordered_json to_json(const SendSummary& s);

// The one request this module makes of the engine bridge: offer one file to one peer.
class TransferSender {
 public:
  virtual ~TransferSender() = default;
  virtual boost::asio::awaitable<vantor::Result<void, TransferCommandError>> send(std::string peer_id,
                                                                                  std::filesystem::path file) = 0;
};

// Whether the engine can be asked to offer the file: its path is UTF-8 (the engine takes
// paths as text, and a lossy copy could name another file).
bool offerable(const std::filesystem::path& file);

// File-major: every target for the first file, then the second file, … A target that is
// not 32 ASCII bytes fails the whole call before any offer. After unavailable or
// disconnected nothing more is tried. A file whose path is not UTF-8 fails
// with not_text for each target, without a request.
boost::asio::awaitable<vantor::Result<SendSummary, TransferCommandError>> send_files(
    TransferSender& bridge, std::vector<std::string> targets, std::vector<std::filesystem::path> files,
    std::uint32_t folders);

// The last component of a path as UTF-8 text (undecodable bytes become U+FFFD); empty
// when the path ends in ".." or has no name.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace brindlex::transfer_ui
