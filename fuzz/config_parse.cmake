# Built from the config sources (and the file reader they use) alone, so the target needs none of the engine's runtime.
pkg_check_modules(FUZZ_TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
find_package(SQLite3 REQUIRED)
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
vantor_fuzz(config_parse
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_parse.cpp ${_core}/config/config.cpp ${_core}/config/paths.cpp
          ${_core}/state/error.cpp ${_core}/keyfile/durable_file.cpp
  DEPS vantor_util PkgConfig::FUZZ_TOMLPP SQLite::SQLite3)
if(TARGET fuzz_config_parse)
  target_include_directories(fuzz_config_parse PRIVATE ${_core})
endif()
