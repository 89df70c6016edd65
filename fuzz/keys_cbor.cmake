# The key file reader with the private-file check it makes: no runtime needed.
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
vantor_fuzz(keys_cbor
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keys_cbor.cpp ${_core}/keyfile/keyfile.cpp ${_core}/keyfile/durable_file.cpp
          ${_core}/state_dir/state_dir.cpp ${_core}/fsutil/remove.cpp ${_core}/state/error.cpp
  DEPS vantor_protocol SQLite::SQLite3)
if(TARGET fuzz_keys_cbor)
  target_include_directories(fuzz_keys_cbor PRIVATE ${_core})
endif()
