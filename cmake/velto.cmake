# velto_module(<name> [DEPS <targets>...])
#   Builds every .cpp of the calling folder into the library velto_<name>.
#   Headers are included as "<module>/<file>.hpp" from src/.
function(velto_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    # A module that has only headers so far still gives a library to link.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/velto_${name}_empty.cpp)
    file(WRITE ${stub} "")
    set(srcs ${stub})
  endif()
  add_library(velto_${name} STATIC ${srcs})
  target_include_directories(velto_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velto_${name} PUBLIC ${ARG_DEPS})
endfunction()

# velto_test(<name> [DEPS <targets>...] [LABELS <labels>...] [EXCLUDE <files>...])
#   Builds every .cpp of the calling folder into the GoogleTest binary test_<name>.
function(velto_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    VELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELTO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Listing the tests of a sanitizer build on a loaded machine can take longer
  # than the default five seconds, and a listing that times out stops the run.
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${name};${ARG_LABELS}")
endfunction()
