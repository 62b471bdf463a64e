# Runs the demonstration with TMPDIR pointed at an empty folder of its own.
# Fails when the program does not exit with 0, does not run every one of the
# steps its summary counts and report its end, when the two gateways did not
# connect or the letter and the reply did not arrive whole, when a transport
# did not move its mail, or when it leaves anything in that folder.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=ZEQ_KEEP_TMP "TMPDIR=${WORK}" "${DEMO}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zeqdemo exited with ${rc}\n${err}")
endif()
string(REGEX MATCH "Summary: ([0-9]+) of ([0-9]+) steps passed" summary "${out}")
if(NOT summary OR NOT CMAKE_MATCH_1 EQUAL CMAKE_MATCH_2)
  message(FATAL_ERROR "zeqdemo did not pass every step it counts")
endif()
set(steps ${CMAKE_MATCH_2})
foreach(step RANGE 1 ${steps})
  string(FIND "${out}" "\n${step}. " at)
  if(at EQUAL -1)
    message(FATAL_ERROR "zeqdemo did not run step ${step}")
  endif()
endforeach()
foreach(seen "Spojeno na BRNO" "Spojeno na PRAHA" "Přijato (zásilek)  : 1" "in mailbox 0000003b:"
             "in mailbox 0000001a:" "cenik.bin: 24000 bytes, the same bytes as sent"
             "objednavka.txt: 61 bytes, the same bytes as sent"
             "the server received 1 message, envelope jana.novakova@praha.example -> marta.kralova@example.org"
             "Subject: Zadost o rozpocet"
             "text part, decoded: \"prosím o rozpočet na příští čtvrtletí; naši poptávku posílám v příloze.\""
             "MIME part poptavka.pdf: 12000 bytes, the same bytes as the attachment" "gone from PRAHA's output folder"
             "from marta.kralova@example.org (kind I), subject \"Rozpočet na příští čtvrtletí\""
             "attachment ROZPOCET.XLS: 9000 bytes, the same bytes as the message's part" "del=1/1"
             "the POP3 box afterwards (count export): count 0 size 0"
             "the phone sent AT+CMGS=" ": to 0602123456, \"Dobrý den, ceník pro příští čtvrtletí je hotový. Jana Nováková\""
             "Odesláno (zásilek) : 1" "Přijato (SMS - \"SM\" zásilek) : 1"
             "in mailbox 00000001: " "from +420777246810@SMS (kind Q), \"Balík dorazil v pořádku, děkuji. Objednám další v pátek. Karel\""
             "the phone deleted the message when the mailbox held 1 cover(s); it now holds 0 message(s)"
             "Ring 2" "Receive Voice Shutdown" "was asked to record (AT+VRX): yes"
             "from HLAS@HLAS (kind H), 1 attachment(s): " "compression 4 (4-bit ADPCM), 9600 Hz"
             "3.0 s, the samples the modem sent"
             "Zásilka pro Tiskárna Horák@FAX - odeslána." "the fax terminal: FAX-DONE 0 OK; FAX-STATS 2 0 "
             "page 1 received: 1728 x 200 pixels at 98 lines per inch, the rows sent"
             "page 2 received: 1728 x 240 pixels at 98 lines per inch, the rows sent"
             "no longer in PRAHA's output folder" "the fax terminal: FAX-DONE 0 OK; FAX-STATS 0 2 "
             "(received faxes):" "from +420541000111@FAX (kind F" "2 pages, station id \"       +420541000111\""
             "BRNO filed a fax of 2 pages, each decoding to the rows sent"
             "a fax of 2 pages went out from PRAHA and one of 2 pages came in to BRNO")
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
