# `brindlex --version` prints exactly the version and a newline and exits 0.
execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "--version exited with ${rc}")
endif()
if(NOT out STREQUAL "${WANT}\n")
  message(FATAL_ERROR "--version printed '${out}', want '${WANT}\\n'")
endif()
