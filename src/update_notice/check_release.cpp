/*
 * Runs a chain of checks on an announced release and hands back its parsed version, or the error
 * of the first check that fails. The announced version text is the thread through them: it must
 * parse, appear as a folder in the package address and be named in the signature's trusted
 * comment. Only the shape and wording of the signature are read here; install_package calls
 * minisign::verify_release over the package bytes before it comes here.
 */
#include "update_notice/check_release.hpp"

#include <string>

#include "update_notice/minisign.hpp"
#include "update_notice/settings.hpp"
#include "update_notice/text_lines.hpp"
#include "util/unicode.hpp"

namespace brindlex::update_notice::apply {
namespace {

using vantor::unexpected;

bool url_allowed(std::string_view url, std::string_view manifest_url, std::string_view announced) {
  const std::string origin = manifest_origin(std::string(manifest_url));
  // FILES has no leading slash, so the origin has to end with one for an address to match.
  if (!url.starts_with(origin)) return false;
  url.remove_prefix(origin.size());
  constexpr std::string_view FILES = "download/files/";
  if (!url.starts_with(FILES)) return false;
  url.remove_prefix(FILES.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return false;
  const auto segment = url.substr(0, slash);
  // Compared as text, not as parsed versions: with 1.4.0 announced, a folder 1.4.1 is refused, and
  // so is another spelling of the same version.
  if (!parse_version(segment) || segment != announced) return false;
  const auto name = url.substr(slash + 1);
  if (name.empty() || name[0] == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x21 || c > 0x7e) return false;
    // With "/" refused the name stays the last path segment; "%" rules out escapes such as %2F,
    // and "?" and "#" a query or fragment.
    if (std::string_view("/\\%?#@:").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Trims Unicode white space at both ends; none when the text is not UTF-8.
std::optional<std::string_view> trim_white_space(std::string_view s) {
  // `first` is the offset of the first character kept and `end` the offset just past the last one:
  // " ab " gives 1 and 3, so two bytes from offset 1.
  std::size_t i = 0, first = std::string_view::npos, end = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    auto c = vantor::unicode::next_code_point(s, i);
    if (!c) return std::nullopt;
    if (!vantor::unicode::is_white_space(*c)) {
      if (first == std::string_view::npos) first = at;
      end = i;
    }
  }
  if (first == std::string_view::npos) return std::string_view{};
  return s.substr(first, end - first);
}

// Step 3: the signature text's shape and the version its trusted comment names.
vantor::Result<void, ReleaseCheckError> check_signature_text(std::string_view text, std::string_view announced) {
  constexpr auto invalid = ReleaseCheckError::SignatureTextInvalid;
  auto trimmed = trim_white_space(text);
  if (!trimmed || trimmed->empty() || trimmed->size() > 4096) return unexpected(invalid);
  auto decoded = minisign::base64_decode(*trimmed);
  if (!decoded) return unexpected(invalid);
  const std::string_view sig = vantor::as_text(*decoded);
  if (!vantor::unicode::is_valid_utf8(sig)) return unexpected(invalid);
  const auto lines = split_lines(sig);
  if (lines.size() != 4) return unexpected(invalid);
  if (!lines[0].starts_with("untrusted comment:")) return unexpected(invalid);
  constexpr std::string_view TRUSTED = "trusted comment:";
  if (!lines[2].starts_with(TRUSTED)) return unexpected(invalid);
  auto comment = lines[2].substr(TRUSTED.size());
  // A comment of spaces alone gives npos, and min turns that into the full size, as remove_prefix
  // must not go past the end.
  comment.remove_prefix(std::min(comment.find_first_not_of(' '), comment.size()));
  auto version = minisign::signed_version(comment);
  if (!version) return unexpected(invalid);
  // The outer result fails on a malformed comment; an empty inner value means that no version is
  // named, which has its own error.
  if (!*version) return unexpected(ReleaseCheckError::SignedVersionMissing);
  if (!parse_version(**version)) return unexpected(invalid);
  if (**version != announced) return unexpected(ReleaseCheckError::SignedVersionMismatch);
  return {};
}

}  // namespace

const char* to_text(ReleaseCheckError e) {
  switch (e) {
    case ReleaseCheckError::AnnouncedVersionInvalid: return "AnnouncedVersionInvalid";
    case ReleaseCheckError::UrlNotAllowed: return "UrlNotAllowed";
    case ReleaseCheckError::SignatureTextInvalid: return "SignatureTextInvalid";
    case ReleaseCheckError::SignedVersionMissing: return "SignedVersionMissing";
    case ReleaseCheckError::SignedVersionMismatch: return "SignedVersionMismatch";
    case ReleaseCheckError::NotNewer: return "NotNewer";
    case ReleaseCheckError::TransfersActive: return "TransfersActive";
  }
  return "unknown";
}

// The order decides which error is reported: TransfersActive means that everything else has
// passed. install_package passes 0 transfers, so it never gets that one.
vantor::Result<Version, ReleaseCheckError> check_release(std::string_view signature_text,
                                                         std::string_view announced_version,
                                                         std::string_view package_url, const Version& installed,
                                                         std::uint32_t active_transfers,
                                                         std::string_view manifest_url) {
  auto announced = parse_version(announced_version);
  if (!announced) return unexpected(ReleaseCheckError::AnnouncedVersionInvalid);
  if (!url_allowed(package_url, manifest_url, announced_version)) return unexpected(ReleaseCheckError::UrlNotAllowed);
  if (auto sig = check_signature_text(signature_text, announced_version); !sig) return unexpected(sig.error());
  // An equal version is refused too: 1.4.0 over an installed 1.4.0 is NotNewer.
  if (!(*announced > installed)) return unexpected(ReleaseCheckError::NotNewer);
  if (active_transfers != 0) return unexpected(ReleaseCheckError::TransfersActive);
  return *announced;
}

}  // namespace brindlex::update_notice::apply
