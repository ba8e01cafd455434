# Small helpers shared by every area's CMakeLists.txt.

# vrk_library(<target> SOURCES ... [DEPS ...] [QT])
# A static library of one area. QT switches AUTOMOC on; leave it off for
# targets without Qt objects, since moc serialises the build.
function(vrk_library target)
  cmake_parse_arguments(A "QT" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  set_target_properties(${target} PROPERTIES AUTOMOC ${A_QT} AUTORCC ON)
endfunction()

# vrk_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [QT] [WHOLE] [TIMEOUT s])
# A GoogleTest program. Cases are discovered one by one unless WHOLE is given:
# programs that start a server once for all their cases run as one test.
function(vrk_test target)
  cmake_parse_arguments(A "QT;WHOLE" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${VRK_TIMEOUT_SCALE}")
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} vrk_test_main GTest::gtest GTest::gmock)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(${target} PROPERTIES AUTOMOC ${A_QT})
  # Test code is compiled, not timed: -Og halves its compile time and keeps
  # it debuggable. The libraries under test keep the build's own level.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  # A run whose cases all skipped ends with 77 (tests/support/qt_gtest_main.cpp).
  if(A_WHOLE)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} SKIP_RETURN_CODE 77)
  else()
    vrk_gtest_cases(${target} "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases_include.cmake"
      TIMEOUT ${A_TIMEOUT} LABELS ${A_LABELS})
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases_include.cmake")
  endif()
endfunction()

# vrk_gtest_cases(<target> <include file> TIMEOUT s LABELS ...)
# Writes the file ctest includes to run each case of the GoogleTest program
# target as a test of its own, listed when ctest starts (as
# gtest_discover_tests in PRE_TEST mode lists them), with the time limit and
# the labels; a case skips by its exit code alone (cmake/VrkGTestCases.cmake).
function(vrk_gtest_cases target include_file)
  cmake_parse_arguments(A "" "TIMEOUT" "LABELS" ${ARGN})
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  set(lister "${PROJECT_SOURCE_DIR}/cmake/VrkGTestCases.cmake")
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${tests_file}\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"${lister}\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    set(VRK_GTEST_ADD_TESTS \"${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake\")\n"
    "    include(\"${lister}\")\n"
    "    vrk_list_gtest_cases(\"${tests_file}\" ${target}\n"
    "      TEST_EXECUTABLE [==[$<TARGET_FILE:${target}>]==]\n"
    "      TEST_EXECUTOR [==[]==]\n"
    "      TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      TEST_EXTRA_ARGS [==[]==]\n"
    "      TEST_PROPERTIES [==[TIMEOUT;${A_TIMEOUT}]==]\n"
    "      TEST_PREFIX [==[]==]\n"
    "      TEST_SUFFIX [==[]==]\n"
    "      TEST_FILTER [==[]==]\n"
    "      NO_PRETTY_TYPES [==[FALSE]==]\n"
    "      NO_PRETTY_VALUES [==[FALSE]==]\n"
    "      TEST_LIST [==[${target}_TESTS]==]\n"
    "      TEST_DISCOVERY_TIMEOUT [==[5]==]\n"
    "      TEST_XML_OUTPUT_DIR [==[]==])\n"
    "  endif()\n"
    "  include(\"${tests_file}\")\n"
    # Set afterwards: the discovery passes its properties through flat
    # lists, which would keep the first of several labels only.
    "  if(${target}_TESTS)\n"
    "    set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\n"
    "  endif()\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
endfunction()

# Adds each listed subdirectory that has a CMakeLists.txt.
function(vrk_add_present_subdirs)
  foreach(d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()

# The time limit of a test added with add_test, grown as vrk_test grows its
# own in a sanitizer build.
function(vrk_test_timeout test seconds)
  math(EXPR scaled "${seconds} * ${VRK_TIMEOUT_SCALE}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${scaled})
endfunction()
