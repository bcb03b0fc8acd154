# Runs PROGRAM with ARGS (words separated by blanks) and fails unless it
# exits with the status WANT. With LAST and REFUSE set (regular
# expressions), it also fails when the last line of the output that
# matches LAST matches REFUSE. Run as:
# cmake -DPROGRAM=... -DARGS="a b" -DWANT=2 [-DLAST=^x -DREFUSE=y] -P expect_exit_status.cmake
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
message("${out}")
if(NOT rc STREQUAL "${WANT}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS} exited with ${rc}, not ${WANT}")
endif()
if(DEFINED LAST AND DEFINED REFUSE)
  string(REPLACE ";" "\\;" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(last "")
  foreach(line IN LISTS lines)
    if(line MATCHES "${LAST}")
      set(last "${line}")
    endif()
  endforeach()
  if(last MATCHES "${REFUSE}")
    message(FATAL_ERROR "${PROGRAM} ${ARGS}: the last line matching '${LAST}' matches "
                        "'${REFUSE}': ${last}")
  endif()
endif()
