# Only the Noise wrapper and its primitives: no runtime needed.
file(GLOB noise_input_sources ${CMAKE_SOURCE_DIR}/vantor-core/src/noise/*.cpp)
list(APPEND noise_input_sources ${CMAKE_SOURCE_DIR}/vantor-core/src/crypto/x25519.cpp)
find_package(OpenSSL 3 REQUIRED)
vantor_fuzz(noise_input SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/noise_input.cpp ${noise_input_sources}
  DEPS vantor_util OpenSSL::Crypto)
if(TARGET fuzz_noise_input)
  target_include_directories(fuzz_noise_input PRIVATE ${CMAKE_SOURCE_DIR}/vantor-core/src)
endif()
