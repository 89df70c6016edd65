# A state directory's database as the device reset reads it: no runtime needed.
vantor_fuzz(reset_summary SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reset_summary.cpp DEPS fuzz_state_readers)
