/*
 * Fills the default updater settings from two build-time macros and cuts a manifest URL down to
 * its origin.
 */
#include "update_notice/settings.hpp"

#if !defined(BRINDLEX_UPDATE_HOST) || !defined(BRINDLEX_UPDATE_PUBLIC_KEY)
#error "BRINDLEX_UPDATE_HOST and BRINDLEX_UPDATE_PUBLIC_KEY are build settings"
#endif

namespace brindlex::update_notice {

UpdaterSettings builtin_settings() {
  UpdaterSettings s;
  s.manifest_url = std::string("https://") + BRINDLEX_UPDATE_HOST + "/updates/desktop/latest.json";
  s.public_key = BRINDLEX_UPDATE_PUBLIC_KEY;
  return s;
}

std::string manifest_origin(const std::string& manifest_url) {
  std::size_t pos = 0;
  for (int slashes = 0; slashes < 3; ++slashes) {
    pos = manifest_url.find('/', pos);
    if (pos == std::string::npos) return manifest_url;
    ++pos;
  }
  return manifest_url.substr(0, pos);
}

}  // namespace brindlex::update_notice
