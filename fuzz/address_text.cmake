# The address text rules and the SQLite wrapper they sit beside: no runtime needed.
find_package(SQLite3 REQUIRED)
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
vantor_fuzz(address_text
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/address_text.cpp ${_core}/store/addresses.cpp ${_core}/store/sqlite.cpp ${_core}/store/log_barrier.cpp
          ${_core}/state/damage.cpp
          ${_core}/state/error.cpp
  DEPS vantor_util SQLite::SQLite3)
if(TARGET fuzz_address_text)
  target_include_directories(fuzz_address_text PRIVATE ${_core})
endif()
