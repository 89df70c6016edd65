vantor_fuzz(api_results SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_results.cpp DEPS vantor_protocol)
