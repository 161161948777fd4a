# tm_test_groups(TARGET PREFIX prefix ALONE suite... PROPERTIES ...): registers the GoogleTest
# cases of TARGET with CTest, under the time limit TM_TEST_TIMEOUT unless PROPERTIES names a
# TIMEOUT: one test per few suites (named after the filter it runs, "Dates.*:Numbers.*:...", its
# cases run in one process), except the suites named after ALONE, whose cases run one per process
# ("Suite.Case") so that CTest can spread long ones over the cores. A process costs a start and
# AddressSanitizer's leak check at exit, which for most suites is more than the suite itself
# (about 0.7 s of processor time for factor_cli_test). The cases are listed from the
# built binary when CTest runs (as gtest_discover_tests does in PRE_TEST mode), so that adding a
# case needs no reconfiguring. A program that is not built yet is one failing test of its own,
# TARGET_NOT_BUILT, so that a tree where only some programs are built runs the tests of those.
set(TM_TEST_GROUPS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/test_groups_list.cmake")

# Every test runs under a time limit, so that a hang is a failure that names its test instead of a
# suite that never ends: each place that registers tests sets TIMEOUT (a plain `ctest` keeps it).
# The seconds are about five times what the longest test of the checked trees takes on a machine
# busy with several suites at once (the cross-checks of many segments, about two minutes); the
# two tests of running out of memory set larger limits of their own.
set(TM_TEST_TIMEOUT 600)

function(tm_test_groups target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "ALONE;PROPERTIES")
  if(NOT "TIMEOUT" IN_LIST arg_PROPERTIES)
    list(APPEND arg_PROPERTIES TIMEOUT ${TM_TEST_TIMEOUT})
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  set(content "")
  string(APPEND content "set(TM_TARGET [==[${target}]==])\n")
  string(APPEND content "set(TM_BINARY [==[$<TARGET_FILE:${target}>]==])\n")
  string(APPEND content "set(TM_LIST_FILE [==[${list_file}]==])\n")
  string(APPEND content "set(TM_PREFIX [==[${arg_PREFIX}]==])\n")
  string(APPEND content "set(TM_ALONE [==[${arg_ALONE}]==])\n")
  string(APPEND content "set(TM_PROPERTIES [==[${arg_PROPERTIES}]==])\n")
  string(APPEND content "include([==[${TM_TEST_GROUPS_SCRIPT}]==])\n")
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# The suites of the given test files (TEST, TEST_F or TEST_P), in OUT.
function(tm_suites_of out)
  set(suites "")
  foreach(file IN LISTS ARGN)
    file(STRINGS "${file}" lines REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]+,")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${line}")
      list(APPEND suites "${suite}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} "${suites}" PARENT_SCOPE)
endfunction()
