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
  if(A_WHOLE)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${A_TIMEOUT})
    # The discovery passes its properties through flat lists, which would
    # keep the first of several labels only: the labels are set afterwards
    # on the cases it found.
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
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
