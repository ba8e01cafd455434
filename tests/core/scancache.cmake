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

# The column tables against the statements of the dbpg module's own command
# table, without the module or a database.
file(GLOB vrk_dbpg_command_sources ${PROJECT_SOURCE_DIR}/src/extensions/dbpg/schemas/*.cpp)
vrk_test(core_scandbcolumns_test
  SOURCES
    scandbcolumns_test.cpp
    ${PROJECT_SOURCE_DIR}/src/extensions/dbpg/commandtable.cpp
    ${vrk_dbpg_command_sources}
  DEPS vrk_core_scancache Qt5::Core
  LABELS unit)
target_include_directories(core_scandbcolumns_test PRIVATE ${PROJECT_SOURCE_DIR}/src/extensions/dbpg
  ${VRK_LIBPQ_INCLUDE_DIR})
