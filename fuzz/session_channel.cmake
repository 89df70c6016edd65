# The session Channel is pure state: its own sources, the clock type and the protocol.
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
vantor_fuzz(session_channel
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_channel.cpp ${_core}/session/channel.cpp ${_core}/clock/timestamp.cpp
  DEPS vantor_protocol)
if(TARGET fuzz_session_channel)
  target_include_directories(fuzz_session_channel PRIVATE ${_core})
endif()
