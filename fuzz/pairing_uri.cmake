vantor_fuzz(pairing_uri SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pairing_uri.cpp DEPS vantor_protocol)
