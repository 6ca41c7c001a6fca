# Runs the C example as a user would: without an argument it prints its usage,
# given a file that exists it refuses and leaves the file as it was, given a
# new name it builds and checks its phone book.
#   cmake -DPHONEBOOK=<program> -DWORK=<folder> [-DEMULATOR=a|b] -P phonebook_test.cmake
# (WORK is made afresh and removed; EMULATOR: a cross build's, words apart by '|')
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

execute_process(COMMAND ${emulator} "${PHONEBOOK}" RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 2 OR NOT err MATCHES "^usage: phonebook <new file>")
  message(FATAL_ERROR "without an argument: exit ${rc}, '${err}'")
endif()

set(mine "${WORK}/mine.txt")
file(WRITE "${mine}" "a user's file\n")
execute_process(COMMAND ${emulator} "${PHONEBOOK}" "${mine}" RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
file(READ "${mine}" kept)
if(NOT rc EQUAL 1 OR NOT err MATCHES "exists" OR NOT kept STREQUAL "a user's file\n")
  message(FATAL_ERROR "given an existing file: exit ${rc}, '${err}', the file now '${kept}'")
endif()

execute_process(COMMAND ${emulator} "${PHONEBOOK}" "${WORK}/new.ndx" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "by name:\n  Ada   5551234\n")
  message(FATAL_ERROR "given a new file: exit ${rc}, '${out}'")
endif()
file(REMOVE_RECURSE "${WORK}")
