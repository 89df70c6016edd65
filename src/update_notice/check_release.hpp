#pragma once
// Vetting of an announced release before it is downloaded and again before it is
// installed: it ties the package address to our update host and to the announced
// version, and requires the signature's trusted comment to name that version.
// A pure function of its inputs; every input but the installed version comes from
// the update host.
#include <cstdint>
#include <string_view>

#include "update_notice/version.hpp"
#include "util/result.hpp"

namespace brindlex::update_notice::apply {

enum class ReleaseCheckError {
  AnnouncedVersionInvalid,
  UrlNotAllowed,
  SignatureTextInvalid,
  SignedVersionMissing,
  SignedVersionMismatch,
  NotNewer,
  TransfersActive,
};
const char* to_text(ReleaseCheckError e);

// `manifest_url` is the updater's manifest address; only its part up to the "/" after
// the host matters.
vantor::Result<Version, ReleaseCheckError> check_release(std::string_view signature_text,
                                                         std::string_view announced_version,
                                                         std::string_view package_url, const Version& installed,
                                                         std::uint32_t active_transfers,
                                                         std::string_view manifest_url);

}  // namespace brindlex::update_notice::apply
