# The transfer file layer alone (with the positioned file it opens and the random
# source of its probe): no runtime needed.
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
vantor_fuzz(staging_name
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/staging_name.cpp ${_core}/transfer/fs.cpp ${_core}/keyfile/durable_file.cpp
          ${_core}/crypto/random.cpp
  DEPS vantor_util)
if(TARGET fuzz_staging_name)
  target_include_directories(fuzz_staging_name PRIVATE ${_core})
endif()
