# Runs the demonstration with TMPDIR pointed at an empty folder of its own.
# Fails when the program does not exit with 0, does not report every one of
# its fourteen steps and its end, when the two gateways did not connect or
# the letter and the reply did not arrive whole, or when it leaves anything
# in that folder.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=ZEQ_KEEP_TMP "TMPDIR=${WORK}" "${DEMO}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zeqdemo exited with ${rc}\n${err}")
endif()
foreach(step RANGE 1 14)
  string(FIND "${out}" "\n${step}. " at)
  if(at EQUAL -1)
    message(FATAL_ERROR "zeqdemo did not run step ${step}")
  endif()
endforeach()
foreach(seen "Spojeno na BRNO" "Spojeno na PRAHA" "Přijato (zásilek)  : 1" "in mailbox 0000003b:"
             "in mailbox 0000001a:" "cenik.bin: 24000 bytes, the same bytes as sent"
             "objednavka.txt: 61 bytes, the same bytes as sent" "Summary: 14 of 14 steps passed")
  string(FIND "${out}" "${seen}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "zeqdemo did not show \"${seen}\"")
  endif()
endforeach()
string(FIND "${out}" "FAILED" failed)
string(FIND "${out}" "OK: every step passed" passed)
if(NOT failed EQUAL -1 OR passed EQUAL -1)
  message(FATAL_ERROR "zeqdemo did not report success")
endif()
file(GLOB left "${WORK}/*")
if(left)
  message(FATAL_ERROR "zeqdemo left files behind: ${left}")
endif()
file(REMOVE_RECURSE "${WORK}")
