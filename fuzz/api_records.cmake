vantor_fuzz(api_records SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_records.cpp DEPS vantor_protocol)
