# The relay client's control exchange over the real WebSocket connection, against a
# relay in the same process at the other end of a socketpair: plain ws://, so no TLS
# sources. Then the call's data connection through the WebSocket stream and the
# engine's peeked stream.
# Only the transport library's plain WebSocket sources, compiled once with the fuzzing
# flags: the rest of that library (QUIC) is not linked here, so this build does not
# compile it, and ws_tls_absent.cpp stands in for the TLS operations.
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
set(_relay ${CMAKE_SOURCE_DIR}/vantor-relay-client/src)
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
set(_transport ${CMAKE_SOURCE_DIR}/vantor-transport/src)
vantor_fuzz(relay_exchange
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_exchange.cpp ${CMAKE_CURRENT_SOURCE_DIR}/rarity_threshold.cpp
          ${_relay}/relay_client/connect.cpp ${_relay}/relay_client/url.cpp ${_relay}/relay_client/error.cpp
          ${_core}/engine/net/peeked_stream.cpp
          ${_transport}/transport/ws_connection.cpp ${_transport}/transport/ws_connection_read.cpp
          ${_transport}/transport/ws_connection_write.cpp ${_transport}/transport/ws_connection_handshake.cpp
          ${_transport}/transport/ws_stream.cpp ${_transport}/transport/tls_name.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/ws_tls_absent.cpp
  DEPS vantor_rt vantor_protocol vantor_util Boost::url OpenSSL::SSL OpenSSL::Crypto)
if(TARGET fuzz_relay_exchange)
  target_include_directories(fuzz_relay_exchange PRIVATE ${_relay} ${_transport})
  # Only the two files that read the peeked stream see the engine's headers.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/relay_exchange.cpp ${_core}/engine/net/peeked_stream.cpp
    PROPERTIES INCLUDE_DIRECTORIES ${_core})
endif()
