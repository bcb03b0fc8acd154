# Runs PROGRAM with ARGS (words separated by blanks) and fails unless it
# exits with the status WANT. Run as:
# cmake -DPROGRAM=... -DARGS="a b" -DWANT=2 -P expect_exit_status.cmake
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${args} RESULT_VARIABLE rc)
if(NOT rc STREQUAL "${WANT}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS} exited with ${rc}, not ${WANT}")
endif()
