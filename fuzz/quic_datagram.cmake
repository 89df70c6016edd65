# Datagrams from the network into the QUIC connection driver: the driver, its TLS
# pieces and ngtcp2, without sockets or the runtime. The harness takes over
# ngtcp2_crypto_encrypt_cb from the shared library (and calls it through dlsym), so
# ngtcp2_crypto_gnutls must stay a shared library here.
pkg_check_modules(FUZZ_NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
set(quic_datagram_dir ${CMAKE_SOURCE_DIR}/vantor-transport/src/transport)
vantor_fuzz(quic_datagram SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quic_datagram.cpp ${CMAKE_CURRENT_SOURCE_DIR}/rarity_threshold.cpp
  ${quic_datagram_dir}/quic_conn.cpp ${quic_datagram_dir}/quic_tls.cpp ${quic_datagram_dir}/quic_config.cpp
  ${quic_datagram_dir}/error.cpp
  DEPS vantor_util PkgConfig::FUZZ_NGTCP2 ${CMAKE_DL_LIBS})
if(TARGET fuzz_quic_datagram)
  target_include_directories(fuzz_quic_datagram PRIVATE ${CMAKE_SOURCE_DIR}/vantor-transport/src)
endif()
