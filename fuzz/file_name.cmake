# The received-name rules and the staging names beside them: no runtime needed.
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
vantor_fuzz(file_name
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_name.cpp ${_core}/transfer/names.cpp ${_core}/transfer/fs.cpp
          ${_core}/keyfile/durable_file.cpp ${_core}/crypto/random.cpp
  DEPS vantor_util)
if(TARGET fuzz_file_name)
  target_include_directories(fuzz_file_name PRIVATE ${_core})
endif()
