vantor_fuzz(pairing_key SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pairing_key.cpp DEPS vantor_protocol)
