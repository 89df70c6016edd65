vantor_fuzz(api_events SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_events.cpp DEPS vantor_protocol)
