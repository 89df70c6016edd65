# Both halves of a transfer over real state.db files: the engine's library itself.
vantor_fuzz(transfer_status SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transfer_status.cpp DEPS vantor_core)
