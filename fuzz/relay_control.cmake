vantor_fuzz(relay_control SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_control.cpp DEPS vantor_protocol)
