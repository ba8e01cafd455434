# Test support for database code: the throwaway PostgreSQL cluster and a
# server that accepts and never answers (vrk_test_pg), and the scripted fake
# extension module (vrk_test_fakemodule).

find_path(VRK_LIBPQ_INCLUDE_DIR libpq-fe.h PATH_SUFFIXES postgresql REQUIRED)
find_library(VRK_LIBPQ_LIBRARY pq REQUIRED)

add_library(vrk_test_pg STATIC pg_cluster.cpp silent_server.cpp)
target_include_directories(vrk_test_pg PUBLIC ${PROJECT_SOURCE_DIR}/tests ${VRK_LIBPQ_INCLUDE_DIR})
target_link_libraries(vrk_test_pg PUBLIC vrk_test_servers Qt5::Core Qt5::Network GTest::gtest ${VRK_LIBPQ_LIBRARY})

# One library per set of exported entry points; the tests copy them into a
# temporary installation's extensions/ folder.
set(VRK_FAKE_MODULE_DIR ${CMAKE_CURRENT_BINARY_DIR}/fakemodules)
set(vrk_fake_variants complete nosetup noinvoke nobook nofree)
set(vrk_fake_defines "" FAKE_NO_SETUP FAKE_NO_INVOKE FAKE_NO_BOOK FAKE_NO_FREE)
foreach(variant define IN ZIP_LISTS vrk_fake_variants vrk_fake_defines)
  add_library(fakezel_${variant} MODULE fake_module_entry.cpp)
  target_include_directories(fakezel_${variant} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fakezel_${variant} PRIVATE Qt5::Core ${CMAKE_DL_LIBS})
  if(define)
    target_compile_definitions(fakezel_${variant} PRIVATE ${define})
  endif()
  # The forwarding symbols come from vrk_test_fakemodule in the test program.
  set_target_properties(fakezel_${variant} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VRK_FAKE_MODULE_DIR})
  list(APPEND vrk_fake_targets fakezel_${variant})
endforeach()

# Shared, so the test program and the loaded fake libraries see one script.
add_library(vrk_test_fakemodule SHARED fake_module.cpp)
target_include_directories(vrk_test_fakemodule PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(vrk_test_fakemodule PUBLIC Qt5::Core)
target_compile_definitions(vrk_test_fakemodule PRIVATE VRK_FAKE_MODULE_DIR="${VRK_FAKE_MODULE_DIR}")
add_dependencies(vrk_test_fakemodule ${vrk_fake_targets})
