vantor_fuzz(ipc_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ipc_frame.cpp DEPS vantor_protocol)
