vantor_fuzz(session_msg SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_msg.cpp DEPS vantor_protocol)
