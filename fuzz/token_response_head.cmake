# Built from the pure sources only, so that the fuzz build needs no runtime or TLS code.
find_package(Boost 1.81 REQUIRED COMPONENTS url)
set(relay_client_src ${CMAKE_SOURCE_DIR}/vantor-relay-client/src/relay_client)
vantor_fuzz(token_response_head SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/token_response_head.cpp
  ${relay_client_src}/token_api.cpp ${relay_client_src}/url.cpp ${relay_client_src}/error.cpp
  DEPS vantor_protocol Boost::url)
if(TARGET fuzz_token_response_head)
  target_include_directories(fuzz_token_response_head PRIVATE ${CMAKE_SOURCE_DIR}/vantor-relay-client/src)
endif()
