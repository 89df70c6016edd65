# Stored rows of every table through the store readers: no runtime needed.
vantor_fuzz(stored_rows SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stored_rows.cpp DEPS fuzz_state_readers)
