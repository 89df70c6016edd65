vantor_fuzz(api_params SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_params.cpp DEPS vantor_protocol)
