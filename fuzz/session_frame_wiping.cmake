vantor_fuzz(session_frame_wiping SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_frame_wiping.cpp DEPS vantor_protocol)
