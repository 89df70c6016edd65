vantor_fuzz(relay_token SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_token.cpp DEPS vantor_protocol)
