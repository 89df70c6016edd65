# The update manifest as the update host sends it, then the vetting of the release it
# announces and the version rules: the reader, the vetting and Minisign, no network.
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
set(_update ${CMAKE_SOURCE_DIR}/src/update_notice)
vantor_fuzz(update_manifest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_manifest.cpp ${_update}/plugin.cpp ${_update}/http.cpp
          ${_update}/minisign.cpp ${_update}/version.cpp ${_update}/check_release.cpp ${_update}/settings.cpp
  DEPS vantor_util PkgConfig::FUZZ_SODIUM CURL::libcurl nlohmann_json::nlohmann_json)
if(TARGET fuzz_update_manifest)
  target_include_directories(fuzz_update_manifest PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(fuzz_update_manifest PRIVATE ${BRINDLEX_UPDATE_DEFINITIONS})
endif()
