# Run by CTest for each test program (see TestGroups.cmake): registers the program TM_BINARY's
# tests. When the program is newer than its list of tests, TM_LIST_FILE (the add_test calls of the
# cases it lists), the list is written again from the program's --gtest_list_tests.
#
# A program that is missing (not built yet, in a tree where only some targets are built) or that
# cannot list its cases is one failing test of its own, TARGET_NOT_BUILT or TARGET_NOT_LISTED,
# which runs the program and so shows why; the tests of every other program still run.
if(NOT EXISTS "${TM_BINARY}")
  add_test("${TM_PREFIX}${TM_TARGET}_NOT_BUILT" "${TM_BINARY}")
  set_tests_properties("${TM_PREFIX}${TM_TARGET}_NOT_BUILT" PROPERTIES ${TM_PROPERTIES})
  return()
endif()
if(EXISTS "${TM_LIST_FILE}" AND NOT "${TM_BINARY}" IS_NEWER_THAN "${TM_LIST_FILE}")
  include("${TM_LIST_FILE}")
  return()
endif()

execute_process(COMMAND "${TM_BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  # No list is written, so that the next run of CTest asks again.
  add_test("${TM_PREFIX}${TM_TARGET}_NOT_LISTED" "${TM_BINARY}" --gtest_list_tests)
  set_tests_properties("${TM_PREFIX}${TM_TARGET}_NOT_LISTED" PROPERTIES ${TM_PROPERTIES})
  return()
endif()

set(properties "")
foreach(property IN LISTS TM_PROPERTIES)
  string(APPEND properties " [==[${property}]==]")
endforeach()
set(script "")
set(suite "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A comment follows a parameterized suite or case ("  # GetParam() = ...").
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  [A-Za-z0-9_/]+$" AND NOT suite STREQUAL "")
    string(STRIP "${line}" case)
    string(REGEX REPLACE "^.*/" "" bare_suite "${suite}")
    list(FIND TM_ALONE "${bare_suite}" alone)
    if(alone GREATER -1)
      set(name "${TM_PREFIX}${suite}.${case}")
      string(APPEND script "add_test([==[${name}]==] [==[${TM_BINARY}]==] [==[--gtest_filter=${suite}.${case}]==])\n")
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES${properties})\n")
    endif()
  elseif(line MATCHES "^[A-Za-z0-9_/]+\\.$")
    # Anything else (gtest_main's greeting) is not part of the list.
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    string(REGEX REPLACE "^.*/" "" bare_suite "${suite}")
    list(FIND TM_ALONE "${bare_suite}" alone)
    if(alone EQUAL -1)
      set(name "${TM_PREFIX}${suite}.*")
      string(APPEND script "add_test([==[${name}]==] [==[${TM_BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n")
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES${properties})\n")
    endif()
  endif()
endforeach()
file(WRITE "${TM_LIST_FILE}" "${script}")
include("${TM_LIST_FILE}")
