#include "update_notice/settings.hpp"

#ifndef BRINDLEX_UPDATE_HOST
#error "BRINDLEX_UPDATE_HOST is a build setting"
#endif

namespace brindlex::update_notice {
namespace {

// Our release key (id 0EB79B7277E8ABED). Its secret half is kept away from this tree.
constexpr const char* RELEASE_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMEVCNzlCNzI3N0U4QUJFRApSV1R0cStoM2NwdTNEczdWS2twbUk5"
    "cGtieW1zR2JuSUJoUHNQejlPMEVYVFBiSWJCWFpWeSthbAo=";

}  // namespace

UpdaterSettings builtin_settings() {
  UpdaterSettings s;
  s.manifest_url = std::string("https://") + BRINDLEX_UPDATE_HOST + "/updates/desktop/latest.json";
  s.public_key = RELEASE_KEY;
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
