# Read by ctest with the test list: velto_add_suite_tests() adds one test per
# GoogleTest suite of a binary, which runs that suite's tests in one process.
# The suites are listed again only when the binary is newer than <list file>.
# Until ctest has timed a run, it starts the suites with the most tests first
# (their count times <weight>), so that no long suite is left for the end.
function(velto_add_suite_tests exe prefix list_file workdir timeout weight labels environment)
  if(NOT EXISTS "${exe}")
    add_test("${prefix}NOT_BUILT" "${prefix}NOT_BUILT")
    return()
  endif()
  if(NOT EXISTS "${list_file}" OR "${exe}" IS_NEWER_THAN "${list_file}")
    execute_process(COMMAND "${exe}" --gtest_list_tests
                    WORKING_DIRECTORY "${workdir}"
                    TIMEOUT 120
                    OUTPUT_VARIABLE listing
                    ERROR_VARIABLE listing_errors
                    RESULT_VARIABLE listing_status)
    if(NOT listing_status EQUAL 0)
      message(FATAL_ERROR "listing the tests of ${exe} failed (${listing_status}):\n${listing}${listing_errors}")
    endif()
    # Entries "<suite>=<number of tests>".
    set(suites "")
    set(suite "")
    string(REPLACE ";" "" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
      # A suite line is its name and a dot, maybe with a comment after it; its
      # test lines follow, indented.
      if(line MATCHES "^([^ #=]+)\\.( +#.*)?$")
        if(suite)
          list(APPEND suites "${suite}=${count}")
        endif()
        set(suite "${CMAKE_MATCH_1}")
        set(count 0)
      elseif(suite AND line MATCHES "^  [^ ]")
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
    if(suite)
      list(APPEND suites "${suite}=${count}")
    endif()
    file(WRITE "${list_file}" "${suites}")
  endif()
  file(READ "${list_file}" suites)
  foreach(entry IN LISTS suites)
    string(REGEX REPLACE "=.*" "" suite "${entry}")
    string(REGEX REPLACE ".*=" "" count "${entry}")
    math(EXPR cost "${count} * ${weight}")
    add_test("${prefix}${suite}" "${exe}" "--gtest_filter=${suite}.*")
    set_tests_properties("${prefix}${suite}" PROPERTIES
                         WORKING_DIRECTORY "${workdir}"
                         TIMEOUT "${timeout}"
                         COST "${cost}"
                         LABELS "${labels}"
                         ENVIRONMENT "${environment}")
  endforeach()
endfunction()
