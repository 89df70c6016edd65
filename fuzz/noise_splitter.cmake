# The splitter and the opening of its batches: the Noise wrapper and its primitives, as
# for noise_input.
file(GLOB noise_splitter_sources ${CMAKE_SOURCE_DIR}/vantor-core/src/noise/*.cpp)
list(APPEND noise_splitter_sources ${CMAKE_SOURCE_DIR}/vantor-core/src/crypto/x25519.cpp)
find_package(OpenSSL 3 REQUIRED)
vantor_fuzz(noise_splitter SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/noise_splitter.cpp ${noise_splitter_sources}
  DEPS vantor_util OpenSSL::Crypto)
if(TARGET fuzz_noise_splitter)
  target_include_directories(fuzz_noise_splitter PRIVATE ${CMAKE_SOURCE_DIR}/vantor-core/src)
endif()
