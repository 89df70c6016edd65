# What another X client hands over when we read the selection (its TARGETS list, the
# chunks of an INCR transfer, STRING or UTF8_STRING text), from the pure decoding alone.
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
vantor_fuzz(x11_selection
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/x11_selection.cpp ${_core}/clipboard/x11_decode.cpp
  DEPS vantor_util)
if(TARGET fuzz_x11_selection)
  target_include_directories(fuzz_x11_selection PRIVATE ${_core})
endif()
