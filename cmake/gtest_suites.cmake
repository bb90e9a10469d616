# Read by ctest with the test list: velto_add_suite_tests() adds one test per
# GoogleTest suite of a binary, which runs that suite's tests in one process;
# each test of the suites in <each_test> becomes a test of its own instead.
# The suites are listed again only when the binary is newer than <list file>
# or <each_test> has changed since.
# Until ctest has timed a run, it starts the suites with the most tests first
# (their count times <weight>), so that no long suite is left for the end.
function(velto_add_suite_tests exe prefix list_file workdir timeout weight labels environment each_test)
  if(NOT EXISTS "${exe}")
    add_test("${prefix}NOT_BUILT" "${prefix}NOT_BUILT")
    return()
  endif()
  # The list file's first line names the suites split into their tests.
  string(REPLACE ";" "," each_test_line "${each_test}")
  set(listed_each_test "")
  if(EXISTS "${list_file}")
    file(STRINGS "${list_file}" listed_each_test LIMIT_COUNT 1)
  endif()
  if(NOT EXISTS "${list_file}" OR "${exe}" IS_NEWER_THAN "${list_file}"
     OR NOT listed_each_test STREQUAL "#${each_test_line}")
    execute_process(COMMAND "${exe}" --gtest_list_tests
                    WORKING_DIRECTORY "${workdir}"
                    TIMEOUT 120
                    OUTPUT_VARIABLE listing
                    ERROR_VARIABLE listing_errors
                    RESULT_VARIABLE listing_status)
    if(NOT listing_status EQUAL 0)
      message(FATAL_ERROR "listing the tests of ${exe} failed (${listing_status}):\n${listing}${listing_errors}")
    endif()
    # Entries "<suite>=<number of tests>", and "<suite>.<test>=1" for each
    # test of a split suite.
    set(suites "")
    set(suite "")
    string(REPLACE ";" "" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
      # A suite line is its name and a dot, maybe with a comment after it; its
      # test lines follow, indented, maybe with a comment too.
      if(line MATCHES "^([^ #=]+)\\.( +#.*)?$")
        if(suite AND NOT split)
          list(APPEND suites "${suite}=${count}")
        endif()
        set(suite "${CMAKE_MATCH_1}")
        set(count 0)
        # (No IN_LIST: ctest reads this file without the policy that allows it.)
        list(FIND each_test "${suite}" split_at)
        set(split OFF)
        if(split_at GREATER -1)
          set(split ON)
        endif()
      elseif(suite AND line MATCHES "^  ([^ #=]+)")
        math(EXPR count "${count} + 1")
        if(split)
          list(APPEND suites "${suite}.${CMAKE_MATCH_1}=1")
        endif()
      endif()
    endforeach()
    if(suite AND NOT split)
      list(APPEND suites "${suite}=${count}")
    endif()
    # One entry a line, after the first.
    list(JOIN suites "\n" suites)
    file(WRITE "${list_file}" "#${each_test_line}\n${suites}\n")
  endif()
  file(STRINGS "${list_file}" suites)
  list(REMOVE_AT suites 0)
  foreach(entry IN LISTS suites)
    string(REGEX REPLACE "=.*" "" suite "${entry}")
    string(REGEX REPLACE ".*=" "" count "${entry}")
    math(EXPR cost "${count} * ${weight}")
    # A suite runs all its tests; a split suite's test only itself.
    set(filter "${suite}.*")
    if(suite MATCHES "\\.")
      set(filter "${suite}")
    endif()
    add_test("${prefix}${suite}" "${exe}" "--gtest_filter=${filter}")
    set_tests_properties("${prefix}${suite}" PROPERTIES
                         WORKING_DIRECTORY "${workdir}"
                         TIMEOUT "${timeout}"
                         COST "${cost}"
                         LABELS "${labels}"
                         ENVIRONMENT "${environment}")
  endforeach()
endfunction()
