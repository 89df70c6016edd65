# The hosts the program contacts or names. Their defaults are web/hosts.json, which the page
# reads too; the page is bundled with the values set here (web/CMakeLists.txt), so its texts
# name the hosts that this build of the program talks to. The support address is the page's
# alone and is no build setting.
set(BRINDLEX_HOSTS_FILE ${CMAKE_SOURCE_DIR}/web/hosts.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRINDLEX_HOSTS_FILE})
file(READ ${BRINDLEX_HOSTS_FILE} BRINDLEX_HOSTS_DEFAULTS)
string(JSON _update_host GET "${BRINDLEX_HOSTS_DEFAULTS}" updateHost)
string(JSON _web_host GET "${BRINDLEX_HOSTS_DEFAULTS}" makerHost)
string(JSON _relay_url GET "${BRINDLEX_HOSTS_DEFAULTS}" relayUrl)
string(JSON _pairing_host GET "${BRINDLEX_HOSTS_DEFAULTS}" pairingHost)

set(BRINDLEX_UPDATE_HOST "${_update_host}" CACHE STRING "Host of the update manifest")
set(BRINDLEX_WEB_HOST "${_web_host}" CACHE STRING "Host of the maker's web pages that the page opens")
set(BRINDLEX_DEFAULT_RELAY_URL "${_relay_url}" CACHE STRING "The relay whose tokens the program may provision")
# A phone that opens a pairing link's QR code loads a page from this host, and that page
# can read the link's capability: it must be a host whoever releases brindlex controls.
set(BRINDLEX_PAIRING_HOST "${_pairing_host}" CACHE STRING "Host that pairing links and their QR codes name")
foreach(setting BRINDLEX_UPDATE_HOST BRINDLEX_PAIRING_HOST)
  if(NOT ${setting} MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "${setting} must be a host name, not \"${${setting}}\"")
  endif()
endforeach()
# Both go into C string literals and the page's JSON as they stand.
foreach(setting BRINDLEX_WEB_HOST BRINDLEX_DEFAULT_RELAY_URL)
  if(${setting} STREQUAL "" OR ${setting} MATCHES "[\"\\\n\r\t]")
    message(FATAL_ERROR "${setting}: one line of text, without double quotes or backslashes")
  endif()
endforeach()

# The page's copy: the defaults file with the four settings put in.
set(BRINDLEX_HOSTS_JSON "${BRINDLEX_HOSTS_DEFAULTS}")
string(JSON BRINDLEX_HOSTS_JSON SET "${BRINDLEX_HOSTS_JSON}" updateHost "\"${BRINDLEX_UPDATE_HOST}\"")
string(JSON BRINDLEX_HOSTS_JSON SET "${BRINDLEX_HOSTS_JSON}" makerHost "\"${BRINDLEX_WEB_HOST}\"")
string(JSON BRINDLEX_HOSTS_JSON SET "${BRINDLEX_HOSTS_JSON}" relayUrl "\"${BRINDLEX_DEFAULT_RELAY_URL}\"")
string(JSON BRINDLEX_HOSTS_JSON SET "${BRINDLEX_HOSTS_JSON}" pairingHost "\"${BRINDLEX_PAIRING_HOST}\"")
