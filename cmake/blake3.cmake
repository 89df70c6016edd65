# BLAKE3: the official C implementation as Debian ships it (librust-blake3-dev), built
# from the installed folder with its x86-64 assembly. Nothing is copied into the tree.
set(BLAKE3_C_DIR /usr/share/cargo/registry/blake3-1.3.1/c CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found in ${BLAKE3_C_DIR} (install librust-blake3-dev)")
endif()
enable_language(ASM)
add_library(vantor_blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(vantor_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
# Not our code: keep its warnings out of our build.
target_compile_options(vantor_blake3 PRIVATE -w)
