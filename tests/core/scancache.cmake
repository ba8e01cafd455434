# Tests of the scan-request cache.
vrk_test(core_scancache_test
  SOURCES
    scanrequest_test.cpp
    scandbprivate_test.cpp
    scandb_test.cpp
    dbupdater_test.cpp
    scheduler_test.cpp
  DEPS vrk_core_scancache vrk_platform_settings vrk_test_fakemodule Qt5::Core
  LABELS unit)

# The cache's commands and the write-behind thread over the real dbpg module
# and a throwaway PostgreSQL.
vrk_test(core_scancache_pg_test WHOLE
  SOURCES
    scancache_pg_test.cpp
    dbupdater_pg_test.cpp
  DEPS vrk_core_scancache vrk_platform_settings vrk_test_pg Qt5::Core
  LABELS pg)
target_compile_definitions(core_scancache_pg_test PRIVATE
  VRK_INSTALL_ROOT="${CMAKE_BINARY_DIR}"
  VRK_DBPG_SCHEMA="${VRK_DBPG_SCHEMA}")
add_dependencies(core_scancache_pg_test dbpg)
