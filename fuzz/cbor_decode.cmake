vantor_fuzz(cbor_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cbor_decode.cpp DEPS vantor_protocol)
