# The announcement checks and the found table, with the tag derivation they match
# against: no responder or runtime needed.
find_package(OpenSSL 3 REQUIRED)
set(_core ${CMAKE_SOURCE_DIR}/vantor-core/src)
set(_discovery ${CMAKE_SOURCE_DIR}/vantor-discovery/src)
vantor_fuzz(mdns_found
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mdns_found.cpp ${CMAKE_CURRENT_SOURCE_DIR}/rarity_threshold.cpp
          ${_discovery}/discovery/announcement.cpp
          ${_discovery}/discovery/tags.cpp ${_core}/engine/net/local_addresses.cpp ${_core}/engine/net/address_flags.cpp
          ${_core}/crypto/derive.cpp ${_core}/crypto/hash.cpp ${_core}/crypto/random.cpp
  DEPS vantor_util vantor_blake3 OpenSSL::Crypto)
if(TARGET fuzz_mdns_found)
  target_include_directories(fuzz_mdns_found PRIVATE ${_core} ${_discovery})
endif()
