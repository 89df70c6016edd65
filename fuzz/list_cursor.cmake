# The list methods' limit and cursor reading alone.
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
vantor_fuzz(list_cursor
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/list_cursor.cpp ${_core}/engine/api/paging.cpp ${_core}/engine/api_params.cpp
          ${_core}/errors/api_error.cpp ${_core}/errors/engine_error.cpp ${_core}/state/error.cpp
  DEPS vantor_protocol SQLite::SQLite3)
if(TARGET fuzz_list_cursor)
  target_include_directories(fuzz_list_cursor PRIVATE ${_core})
endif()
