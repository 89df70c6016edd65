// The update manifest as the update host sends it, read for our platform, and the
// release it announces vetted as the install would vet it. The input is also read as a
// version text. A vetted release must name a version newer than the installed one, a
// package address under the update host's download folder for that version, and a
// signature that no input can make verify against the release key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "update_notice/check_release.hpp"
#include "update_notice/minisign.hpp"
#include "update_notice/plugin.hpp"
#include "update_notice/settings.hpp"
#include "update_notice/version.hpp"

using namespace brindlex::update_notice;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_version_text(std::string_view text) {
  if (auto v = parse_version(text)) check(to_text(*v) == text);  // one spelling per version
}

void check_vetting(const Release& r, const UpdaterSettings& settings) {
  for (const Version installed : {Version{}, Version{1, 2, 3}}) {
    for (const std::uint32_t transfers : {0u, 1u}) {
      auto vetted = apply::check_release(r.signature, r.version, r.url, installed, transfers, settings.manifest_url);
      if (!vetted) continue;
      check(transfers == 0);
      check(parse_version(r.version) == *vetted && *vetted > installed);
      check(r.url.starts_with(manifest_origin(settings.manifest_url) + "download/files/" + r.version + "/"));
    }
  }
  const std::string_view file = r.url;
  check(!minisign::verify_release(settings.public_key, r.signature, vantor::as_bytes(file), r.version));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const UpdaterSettings settings = builtin_settings();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= 64) check_version_text(text);
  const auto answer = plugin::read_manifest(vantor::ByteView(data, size), settings.platform);
  if (auto* r = std::get_if<Release>(&answer)) check_vetting(*r, settings);
  else check(!std::holds_alternative<plugin::NoRelease>(answer));  // only a 204 means none
  return 0;
}
