vantor_fuzz(session_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_frame.cpp DEPS vantor_protocol)
