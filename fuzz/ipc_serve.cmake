# One served local connection: the serving loop, framing and frame queue on one
# io_context, with a stand-in dispatcher in place of the engine.
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
vantor_fuzz(ipc_serve
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ipc_serve.cpp ${CMAKE_CURRENT_SOURCE_DIR}/rarity_threshold.cpp
          ${_core}/ipc/serve.cpp ${_core}/ipc/framing.cpp
          ${_core}/ipc/frame_queue.cpp ${_core}/ipc/stop_signal.cpp
  DEPS vantor_rt vantor_protocol vantor_util)
if(TARGET fuzz_ipc_serve)
  target_include_directories(fuzz_ipc_serve PRIVATE ${_core} ${CMAKE_SOURCE_DIR}/vantor-relay-client/src
                             ${CMAKE_SOURCE_DIR}/vantor-transport/src ${CMAKE_SOURCE_DIR}/vantor-discovery/src)
endif()
