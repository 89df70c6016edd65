vantor_fuzz(fields SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fields.cpp DEPS vantor_protocol)
