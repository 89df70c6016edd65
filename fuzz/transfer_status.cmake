# Both halves of a transfer over real state.db files: only the engine sources they reach
# (found from the harness by its symbols), so that the fuzz build need not compile the
# whole engine, its QUIC transport and its relay client for one target.
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
set(_status_sources ${CMAKE_CURRENT_SOURCE_DIR}/transfer_status.cpp)
foreach(src
    crypto/derive.cpp crypto/hash.cpp crypto/random.cpp crypto/seal.cpp errors/engine_error.cpp
    keyfile/durable_file.cpp pairing/sqlite_store.cpp state/damage.cpp state/db_files.cpp
    state/error.cpp state/migrate.cpp state/open.cpp state_dir/state_dir.cpp store/common.cpp
    store/log_barrier.cpp store/meta.cpp store/sqlite.cpp text/normalize.cpp
    transfer/dbq_transfer.cpp transfer/dir_flush.cpp transfer/effects.cpp transfer/fsops.cpp
    transfer/hash.cpp transfer/hooks.cpp transfer/names.cpp transfer/queries_incoming.cpp
    transfer/promote.cpp transfer/queries_outgoing.cpp transfer/receiver_core.cpp
    transfer/receiver_data.cpp transfer/receiver_offer.cpp transfer/receiver_redrive.cpp
    transfer/receiver_state.cpp transfer/receiver_verify.cpp transfer/receiver_whole.cpp
    transfer/rehash.cpp transfer/rows.cpp
    transfer/sender_control.cpp transfer/sender_data.cpp transfer/sender_pump.cpp
    transfer/sender_redrive.cpp transfer/sender_rows.cpp transfer/sender_tables.cpp
    transfer/touched.cpp
)
  list(APPEND _status_sources ${CMAKE_SOURCE_DIR}/vantor-core/src/${src})
endforeach()
# The relays that state.db keeps are read with the state, as for the stored-row targets.
foreach(src url.cpp confirmed_relays.cpp error.cpp)
  list(APPEND _status_sources ${CMAKE_SOURCE_DIR}/vantor-relay-client/src/relay_client/${src})
endforeach()
vantor_fuzz(transfer_status SOURCES ${_status_sources}
  DEPS vantor_protocol vantor_rt vantor_util vantor_blake3 OpenSSL::SSL OpenSSL::Crypto SQLite::SQLite3
       nlohmann_json::nlohmann_json PkgConfig::FUZZ_SODIUM Boost::url)
if(TARGET fuzz_transfer_status)
  target_include_directories(fuzz_transfer_status PRIVATE ${CMAKE_SOURCE_DIR}/vantor-core/src)
endif()
