# Run by CTest for each test program (see TestGroups.cmake): registers the program TM_BINARY's
# tests. When the program or this script is newer than its list of tests, TM_LIST_FILE (the
# add_test calls of the cases it lists), the list is written again from the program's
# --gtest_list_tests.
#
# A program that is missing (not built yet, in a tree where only some targets are built) or that
# cannot list its cases is one failing test of its own, TARGET_NOT_BUILT or TARGET_NOT_LISTED,
# which runs the program and so shows why; the tests of every other program still run.
if(NOT EXISTS "${TM_BINARY}")
  add_test("${TM_PREFIX}${TM_TARGET}_NOT_BUILT" "${TM_BINARY}")
  set_tests_properties("${TM_PREFIX}${TM_TARGET}_NOT_BUILT" PROPERTIES ${TM_PROPERTIES})
  return()
endif()
if(EXISTS "${TM_LIST_FILE}" AND NOT "${TM_BINARY}" IS_NEWER_THAN "${TM_LIST_FILE}"
   AND NOT "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${TM_LIST_FILE}")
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
# Adds the test named after the GoogleTest filter FILTER, which runs the cases it selects.
macro(tm_add_filter filter)
  string(APPEND script "add_test([==[${TM_PREFIX}${filter}]==] [==[${TM_BINARY}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND script "set_tests_properties([==[${TM_PREFIX}${filter}]==] PROPERTIES${properties})\n")
endmacro()
# The suites that share a process come TM_SUITES_PER_PROCESS at a time, in the order the program
# lists them: each process pays the sanitizers' start and the leak check at its exit once for
# several suites (in the largest programs most of a short suite's time), and a test's name, the
# filter it runs ("Dates.*:Numbers.*:..."), names every suite in it.
set(TM_SUITES_PER_PROCESS 12)
set(script "")
set(suite "")
set(group "")
set(grouped 0)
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
      tm_add_filter("${suite}.${case}")
    endif()
  elseif(line MATCHES "^[A-Za-z0-9_/]+\\.$")
    # Anything else (gtest_main's greeting) is not part of the list.
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    string(REGEX REPLACE "^.*/" "" bare_suite "${suite}")
    list(FIND TM_ALONE "${bare_suite}" alone)
    if(alone EQUAL -1)
      if(grouped EQUAL TM_SUITES_PER_PROCESS)
        tm_add_filter("${group}")
        set(group "")
        set(grouped 0)
      endif()
      if(grouped GREATER 0)
        string(APPEND group ":")
      endif()
      string(APPEND group "${suite}.*")
      math(EXPR grouped "${grouped} + 1")
    endif()
  endif()
endforeach()
if(grouped GREATER 0)
  tm_add_filter("${group}")
endif()
file(WRITE "${TM_LIST_FILE}" "${script}")
include("${TM_LIST_FILE}")
