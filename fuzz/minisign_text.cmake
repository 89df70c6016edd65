# Minisign signature and key text from the update host, parsed and verified; a signer of
# the harness's own signs what the input names, to check that verification holds.
vantor_fuzz(minisign_text
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/minisign_text.cpp ${CMAKE_SOURCE_DIR}/src/update_notice/minisign.cpp
  DEPS vantor_util PkgConfig::FUZZ_SODIUM)
if(TARGET fuzz_minisign_text)
  target_include_directories(fuzz_minisign_text PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/tests)
endif()
