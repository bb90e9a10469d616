# velto_module(<name> [DEPS <targets>...] [EXCLUDE <files>...] [SUBDIRS <folders>...])
#   Builds every .cpp of the calling folder (and of the named subfolders) into
#   the library velto_<name>.
#   Headers are included as "<module>/<file>.hpp" from src/.
#   With VELTO_ASAN_TESTS the same sources also build velto_<name>_asan, with
#   the address and undefined-behaviour checks, linked to the checked variants
#   of its dependencies.
# velto_unity_batches(<target> <out> <sources>...): with VELTO_UNITY, the
#   sources in batches of 48 (see the top CMakeLists.txt), each batch a file of the build folder that
#   includes its sources by paths relative to itself (CMake's own batches name
#   them by absolute paths, so a clone in another folder would miss the compiler
#   cache's direct mode); the sources themselves are left to the batches. The
#   target gets UNITY_BUILD off. Without VELTO_UNITY: the sources as they are.
function(velto_unity_batches target out)
  if(NOT VELTO_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/velto_unity)
  set(batches "")
  set(text "")
  set(count 0)
  set(index 0)
  list(LENGTH ARGN total)
  set(seen 0)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${dir} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR seen "${seen} + 1")
    if(count EQUAL 48 OR seen EQUAL total)
      set(batch ${dir}/unity_${index}.cxx)
      # Written only when it changes, so a new configure rebuilds nothing.
      set(old "")
      if(EXISTS ${batch})
        file(READ ${batch} old)
      endif()
      if(NOT old STREQUAL text)
        file(WRITE ${batch} "${text}")
      endif()
      list(APPEND batches ${batch})
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set_source_files_properties(${ARGN} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${batches} ${ARGN} PARENT_SCOPE)
endfunction()

function(velto_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;SUBDIRS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB sub_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND srcs ${sub_srcs})
  endforeach()
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    # A module that has only headers so far still gives a library to link.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/velto_${name}_empty.cpp)
    file(WRITE ${stub} "")
    set(srcs ${stub})
  endif()
  velto_unity_batches(velto_${name} srcs ${srcs})
  add_library(velto_${name} STATIC ${srcs})
  set_target_properties(velto_${name} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(velto_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velto_${name} PUBLIC ${ARG_DEPS})
  if(VELTO_ASAN_TESTS)
    add_library(velto_${name}_asan STATIC EXCLUDE_FROM_ALL ${srcs})
    set_target_properties(velto_${name}_asan PROPERTIES UNITY_BUILD OFF)
    target_include_directories(velto_${name}_asan PUBLIC ${CMAKE_SOURCE_DIR}/src)
    velto_checked_compile(velto_${name}_asan)
    velto_checked_deps(deps ${ARG_DEPS})
    target_link_libraries(velto_${name}_asan PUBLIC ${deps})
  endif()
endfunction()

# The checked variant's compile flags: no optimisation, line tables for the
# reports' stacks (their file and line; full -g, the variables' and types'
# descriptions too, which only a debugger reads, cost an eighth more compile
# time), assertions on, and the checks of VELTO_CHECK_FLAGS. Its warnings never
# fail the build: without optimisation and with the checks' code the compiler
# warns on other grounds than in the release build.
function(velto_checked_compile target)
  target_compile_options(${target} PRIVATE -O0 -g1 -UNDEBUG ${VELTO_CHECK_FLAGS} -Wno-error)
endfunction()

# An executable of the checked variant. The checks' static data holds millions
# of pointers: as a position-independent executable every start would relocate
# them (seconds per process, for the daemon and each test binary alike). Fixed
# addresses settle them at link time.
function(velto_checked_link target)
  target_link_options(${target} PRIVATE -fsanitize=address,undefined -no-pie)
  set_property(GLOBAL APPEND PROPERTY VELTO_ASAN_TARGETS ${target})
endfunction()

# velto_checked_deps(<out> <deps>...): each dependency replaced by its checked
# variant where one exists (decided once every target is known).
function(velto_checked_deps out)
  set(mapped "")
  foreach(d ${ARGN})
    list(APPEND mapped "$<IF:$<TARGET_EXISTS:${d}_asan>,${d}_asan,${d}>")
  endforeach()
  set(${out} ${mapped} PARENT_SCOPE)
endfunction()

# velto_test(<name> [DEPS <targets>...] [EXCLUDE <files>...] [TIMEOUT <s>]
#            [EACH_TEST <suites>...])
#   Puts every .cpp of the calling folder into one of three test binaries, so
#   that the shared GoogleTest, JSON and harness code compiles a few times
#   instead of once per folder:
#     test_e2e     folders that drive the built daemon through the harness;
#     test_daemon  folders that link the daemon library itself;
#     test_unit    the others.
#   velto_test_binaries() builds them once every folder has been read. The test
#   sources compile once, without optimisation (they drive the code under test,
#   which keeps its own flags). With VELTO_ASAN_TESTS the same objects also link
#   test_<group>_asan against the checked libraries, which runs each GoogleTest
#   suite as one test named "asan.<suite>"; test_e2e runs its suites so against
#   the checked daemon, from the one program. Labels: "plain" or
#   "asan", and the group's name. A group's plain tests get the largest TIMEOUT
#   of its folders (default 300 s). The checked run runs each test of the
#   EACH_TEST suites as a test of its own, "asan.<suite>.<test>", with the
#   whole time limit: for suites whose every test is long. <name> only names
#   the folder.
function(velto_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;EXCLUDE;EACH_TEST" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(velto_daemon_lib IN_LIST ARG_DEPS OR velto_server IN_LIST ARG_DEPS)
    set(group daemon)
  elseif(velto_e2e_harness IN_LIST ARG_DEPS)
    set(group e2e)
  else()
    set(group unit)
  endif()
  set_property(GLOBAL APPEND PROPERTY VELTO_TEST_GROUPS ${group})
  set_property(GLOBAL APPEND PROPERTY VELTO_TEST_${group}_SRCS ${srcs})
  set_property(GLOBAL APPEND PROPERTY VELTO_TEST_${group}_DEPS ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VELTO_TEST_${group}_EACH_TEST ${ARG_EACH_TEST})
  if(velto_e2e_harness IN_LIST ARG_DEPS)
    set_property(GLOBAL PROPERTY VELTO_TEST_${group}_E2E ON)
  endif()
  get_property(timeout GLOBAL PROPERTY VELTO_TEST_${group}_TIMEOUT)
  if(NOT timeout OR ARG_TIMEOUT GREATER timeout)
    set_property(GLOBAL PROPERTY VELTO_TEST_${group}_TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# velto_test_binaries(): the binaries of the groups velto_test filled.
function(velto_test_binaries)
  get_property(groups GLOBAL PROPERTY VELTO_TEST_GROUPS)
  list(REMOVE_DUPLICATES groups)
  # Each program's tests are one compile, the last ones of the build: the
  # longest start first (see the module order in the top CMakeLists.txt).
  foreach(group e2e unit)
    if(group IN_LIST groups)
      list(REMOVE_ITEM groups ${group})
      list(PREPEND groups ${group})
    endif()
  endforeach()
  foreach(group ${groups})
    get_property(srcs GLOBAL PROPERTY VELTO_TEST_${group}_SRCS)
    get_property(deps GLOBAL PROPERTY VELTO_TEST_${group}_DEPS)
    get_property(e2e GLOBAL PROPERTY VELTO_TEST_${group}_E2E)
    get_property(timeout GLOBAL PROPERTY VELTO_TEST_${group}_TIMEOUT)
    get_property(each_test GLOBAL PROPERTY VELTO_TEST_${group}_EACH_TEST)
    list(REMOVE_DUPLICATES deps)
    velto_test_binary(${group} "${srcs}" "${deps}" "${e2e}" ${timeout} "${each_test}")
  endforeach()
endfunction()

function(velto_test_binary name srcs deps e2e timeout each_test)
  set(libs ${deps} GTest::gtest GTest::gtest_main GTest::gmock)
  # Every test process runs with a private HOME and the system search path.
  list(APPEND srcs ${CMAKE_SOURCE_DIR}/tests/support/isolated_environment.cpp)

  add_library(test_${name}_objs OBJECT ${srcs})
  # One compile per test program: its sources share the same heavy headers
  # (GoogleTest, the JSON library, Asio), and parsing and instantiating them
  # once costs less than once per batch of 48 (the unit tests as one compile
  # cost 188 s against 261 s as three; the end-to-end tests 124 s against
  # 164 s). The largest takes about 4 GiB.
  set_target_properties(test_${name}_objs PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
  target_include_directories(test_${name}_objs PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  # For the include paths and definitions: the objects are linked below as
  # sources, so none of these libraries comes along with them.
  target_link_libraries(test_${name}_objs PRIVATE ${libs})
  target_compile_options(test_${name}_objs PRIVATE -O0)
  target_compile_definitions(test_${name}_objs PRIVATE VELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

  if(e2e)
    # The harness's objects come first: where they and the unoptimised test
    # objects hold the same template code (the JSON library's reader and
    # writer, the string and container members), the linker keeps the first
    # copy, so every reply and event the tests read is parsed by optimised
    # code. That halved the CPU of the suites that read large replies (24 to
    # 14 CPU-s for the changing-files, git-read and non-JSON flood suites).
    add_executable(test_${name} $<TARGET_OBJECTS:velto_e2e_harness> $<TARGET_OBJECTS:test_${name}_objs>)
    add_dependencies(test_${name} velto_daemon)
  else()
    add_executable(test_${name} $<TARGET_OBJECTS:test_${name}_objs>)
  endif()
  target_link_libraries(test_${name} PRIVATE ${libs})
  # Listing the tests of a checked binary on a loaded machine can take longer
  # than the default five seconds, and a listing that times out stops the run.
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${timeout})
  # Until ctest has timed a run, the end-to-end tests, the longer ones, start
  # first, and the quick tests fill the cores they leave.
  set(cost 0)
  if(e2e)
    set(cost 10)
  endif()
  velto_discovered_tests_labels(test_${name} "plain;${name}" ${cost})

  if(VELTO_ASAN_TESTS)
    # VELTO_CHECKED tells a test that the code under test runs with the checks
    # (its own code does not).
    set(env "VELTO_CHECKED=1")
    if(e2e)
      # The end-to-end tests check the daemon, a process of its own: their
      # checked run drives the checked daemon from the same test program.
      # (A checked test program only slowed the harness's own reading and
      # parsing of every reply and event, and its start and exit.)
      set(checked_target test_${name})
      list(APPEND env "VELTO_DAEMON_BIN=${CMAKE_BINARY_DIR}/src/server/velto_daemon_asan")
    else()
      set(checked_target test_${name}_asan)
      velto_checked_deps(checked_libs ${libs})
      add_executable(test_${name}_asan EXCLUDE_FROM_ALL $<TARGET_OBJECTS:test_${name}_objs>)
      target_link_libraries(test_${name}_asan PRIVATE ${checked_libs})
      velto_checked_link(test_${name}_asan)
    endif()
    # A checked process pays a tenth of a second or more to start and to scan
    # for leaks at exit: each suite runs in one process, given the time of
    # several tests. (One process per end-to-end test measured slower on two
    # cores: the checked set took 9.6 and 9.9 minutes, against 8.4 run as
    # suites, since each process sets up again what a suite shares.)
    # End-to-end suites are weighted as the longer ones. The time
    # limit only catches a hung suite: on a busy machine a checked end-to-end
    # suite runs for many minutes.
    set(weight 1)
    if(e2e)
      set(weight 10)
    endif()
    velto_suite_tests(${checked_target} "asan." 2400 ${weight} "asan;${name}" "${env}" "${each_test}")
  endif()
endfunction()

# velto_suite_tests(<target> <prefix> <timeout> <weight> <labels> <environment>
#                   <each_test>): one test per GoogleTest suite of <target>
# (one per test for the suites listed in <each_test>), found when ctest reads
# the test list (see cmake/gtest_suites.cmake).
function(velto_suite_tests target prefix timeout weight labels environment each_test)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${file} CONTENT
"include([==[${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
velto_add_suite_tests([==[$<TARGET_FILE:${target}>]==] [==[${prefix}]==]
  [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.txt]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==]
  ${timeout} ${weight} [==[${labels}]==] [==[${environment}]==] [==[${each_test}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# velto_discovered_tests_labels(<target> <labels> <cost>): sets the labels and
# the COST of every test found in <target> when ctest lists it
# (gtest_discover_tests flattens the lists it is given).
function(velto_discovered_tests_labels target labels cost)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file} "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS [==[${labels}]==] COST ${cost})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
