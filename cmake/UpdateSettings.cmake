# Whoever builds and releases brindlex sets these two: the host that serves the update
# manifest and packages (BRINDLEX_UPDATE_HOST, in HostSettings.cmake; the default is not a
# real host), and the public half of the Minisign key that signs the packages, as Base64 of
# its whole minisign.pub file (`base64 -w0 minisign.pub`). The default key's secret half was not kept, so a build
# with it installs no update in place.
set(BRINDLEX_UPDATE_PUBLIC_KEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMEVCNzlCNzI3N0U4QUJFRApSV1R0cStoM2NwdTNEczdWS2twbUk5cGtieW1zR2JuSUJoUHNQejlPMEVYVFBiSWJCWFpWeSthbAo="
  CACHE STRING "Base64 of the minisign.pub file whose key signs update packages")
if(NOT BRINDLEX_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "BRINDLEX_UPDATE_PUBLIC_KEY must be the Base64 of a minisign.pub file (base64 -w0 minisign.pub)")
endif()
set(BRINDLEX_UPDATE_DEFINITIONS BRINDLEX_UPDATE_HOST="${BRINDLEX_UPDATE_HOST}"
  BRINDLEX_UPDATE_PUBLIC_KEY="${BRINDLEX_UPDATE_PUBLIC_KEY}")
