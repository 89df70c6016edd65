/*
 * Offers files to peers one awaited request at a time and turns the outcome into JSON for the
 * page. Failed sends are collected in the summary, so send_files itself returns an error only for
 * a malformed target. File names are made valid UTF-8 before they enter the summary, because the
 * JSON library throws when it dumps invalid text.
 */
#include "transfer_ui/send_files.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace brindlex::transfer_ui {

namespace {

const char* tag(TransferCommandError::Kind k) {
  switch (k) {
    case TransferCommandError::Kind::invalid: return "invalid";
    case TransferCommandError::Kind::unavailable: return "unavailable";
    case TransferCommandError::Kind::disconnected: return "disconnected";
    case TransferCommandError::Kind::refused: return "refused";
    case TransferCommandError::Kind::local: return "local";
    case TransferCommandError::Kind::not_text: return "notText";
  }
  // Reached only by a value outside the enum; without a default case, the compiler can warn about
  // a new kind.
  return "local";
}

std::string valid_utf8(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (auto c = vantor::unicode::next_code_point(bytes, i)) {
      vantor::unicode::append_utf8(out, *c);
    } else {
      vantor::unicode::append_utf8(out, 0xfffd);
      // Without this step the loop would not get past an undecodable byte.
      ++i;
    }
  }
  return out;
}

void add_saturating(std::uint32_t& n) {
  // The count stays at the maximum instead of wrapping to 0.
  if (n < UINT32_MAX) ++n;
}

}  // namespace

nlohmann::ordered_json to_json(const TransferCommandError& e) {
  nlohmann::ordered_json j{{"error", tag(e.kind)}};
  if (e.kind == TransferCommandError::Kind::refused) j["code"] = e.code;
  return j;
}

nlohmann::ordered_json to_json(const SendSummary& s) {
  auto failed = nlohmann::ordered_json::array();
  for (const auto& f : s.failed)
    failed.push_back(nlohmann::ordered_json{{"peerId", f.peer_id}, {"fileName", f.file_name}, {"error", to_json(f.error)}});
  // failedTotal can exceed the array's length: 60 failures give 50 entries and a total of 60.
  return {{"sent", s.sent}, {"folders", s.folders}, {"failed", std::move(failed)}, {"failedTotal", s.failed_total}};
}

std::string file_name_text(const std::filesystem::path& path) {
  // "." components and trailing separators name nothing; ".." has no name of its own.
  std::string last;
  // "/a/b/" yields "/", "a", "b" and an empty part, so "b" remains; "/" alone leaves the name
  // empty.
  for (const auto& part : path) {
    const auto s = part.native();
    if (s.empty() || s == "." || s == "/") continue;
    last = s;
  }
  if (last == "..") return {};
  return valid_utf8(last);
}

bool offerable(const std::filesystem::path& file) { return vantor::unicode::is_valid_utf8(file.native()); }

// The bridge is held by reference across suspensions and must outlive the coroutine; the lists are
// its own copies.
boost::asio::awaitable<vantor::Result<SendSummary, TransferCommandError>> send_files(
    TransferSender& bridge, std::vector<std::string> targets, std::vector<std::filesystem::path> files,
    std::uint32_t folders) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
  // comparison.
  for (const auto& t : targets)
    if (t.size() != 32 || std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      co_return vantor::unexpected(TransferCommandError{TransferCommandError::Kind::invalid, {}});
  SendSummary summary;
  summary.folders = folders;
  for (const auto& file : files) {
    // A file the engine cannot be asked for fails here, where the user sees it.
    const bool can_offer = offerable(file);
    for (const auto& target : targets) {
      // Starts out as the not_text failure, which stands when no request is made.
      vantor::Result<void, TransferCommandError> sent =
          vantor::unexpected(TransferCommandError{TransferCommandError::Kind::not_text, {}});
      if (can_offer) {
        // send gets copies, because the target and the file are needed again for the failure entry
        // and the next rounds.
        std::string peer = target;
        std::filesystem::path path = file;
        sent = co_await bridge.send(std::move(peer), std::move(path));
      }
      if (sent) {
        add_saturating(summary.sent);
        continue;
      }
      add_saturating(summary.failed_total);
      // Read before the error is moved into the list below.
      const auto kind = sent.error().kind;
      if (summary.failed.size() < MAX_FAILED_LISTED)
        summary.failed.push_back({target, file_name_text(file), std::move(sent).error()});
      // Pairs not yet tried are not counted. With two files and three targets, a disconnect on the
      // second request returns sent 1 and failed_total 1, and the other four appear nowhere. Other
      // kinds let the loop go on.
      if (kind == TransferCommandError::Kind::unavailable || kind == TransferCommandError::Kind::disconnected)
        co_return summary;
    }
  }
  co_return summary;
}

}  // namespace brindlex::transfer_ui
