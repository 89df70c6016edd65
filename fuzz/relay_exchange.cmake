# The relay client's control exchange over the real WebSocket connection, against a
# relay in the same process at the other end of a socketpair: plain ws://, so no TLS
# sources. Then the call's data connection through the WebSocket stream and the
# engine's peeked stream.
# The WebSocket code comes from the transport library, which this build compiles with
# the fuzzing flags anyway: its own copy here was the slowest compile of the build, twice.
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
set(_relay ${CMAKE_SOURCE_DIR}/vantor-relay-client/src)
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
vantor_fuzz(relay_exchange
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_exchange.cpp ${CMAKE_CURRENT_SOURCE_DIR}/rarity_threshold.cpp
          ${_relay}/relay_client/connect.cpp ${_relay}/relay_client/url.cpp ${_relay}/relay_client/error.cpp
          ${_core}/engine/net/peeked_stream.cpp
  DEPS vantor_transport vantor_rt vantor_protocol Boost::url OpenSSL::SSL OpenSSL::Crypto)
if(TARGET fuzz_relay_exchange)
  target_include_directories(fuzz_relay_exchange PRIVATE ${_relay})
  # The transport library brings QUIC's libraries along; this program loads none of them.
  target_link_options(fuzz_relay_exchange PRIVATE LINKER:--as-needed)
  # Only the two files that read the peeked stream see the engine's headers.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/relay_exchange.cpp ${_core}/engine/net/peeked_stream.cpp
    PROPERTIES INCLUDE_DIRECTORIES ${_core})
endif()
