# Built from the pure sources only, so that the fuzz build needs no runtime or TLS code.
find_package(Boost 1.81 REQUIRED COMPONENTS url)
set(relay_client_src ${CMAKE_SOURCE_DIR}/vantor-relay-client/src/relay_client)
vantor_fuzz(relay_url_rules SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_url_rules.cpp
  ${relay_client_src}/url.cpp ${relay_client_src}/confirmed_relays.cpp ${relay_client_src}/error.cpp
  DEPS vantor_protocol Boost::url)
if(TARGET fuzz_relay_url_rules)
  target_include_directories(fuzz_relay_url_rules PRIVATE ${CMAKE_SOURCE_DIR}/vantor-relay-client/src)
endif()
