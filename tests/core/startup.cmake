# The core start-up: its wiring over recording parts, and the core modes'
# roads on a throwaway cluster.
vrk_test(core_wiring_test QT
  SOURCES core_wiring_test.cpp
  DEPS vrk_core_startup Qt5::Core
  LABELS unit)

vrk_test(core_roads_pg_test QT WHOLE LABELS pg TIMEOUT 600
  SOURCES core_roads_pg_test.cpp
  DEPS vrk_core_startup vrk_test_pg Qt5::Core)
add_dependencies(core_roads_pg_test quorvex-migrate-db quorvex-upgrade-db-v2 quorvex-postgres-info dbpg)
target_compile_definitions(core_roads_pg_test PRIVATE
  MIGRATE_DB_PROGRAM="$<TARGET_FILE:quorvex-migrate-db>"
  UPGRADE_DB_PROGRAM="$<TARGET_FILE:quorvex-upgrade-db-v2>"
  POSTGRES_INFO_PROGRAM="$<TARGET_FILE:quorvex-postgres-info>")

vrk_test(core_settings_listeners_test QT
  SOURCES auditlogsettingslistener_test.cpp updatedownloaderlistener_test.cpp
  DEPS vrk_core_startup Qt5::Core
  LABELS unit)

# The real component set built in process from an installation folder whose
# extensions/ links the build's modules; no database.
vrk_test(corecomponents_test QT LABELS net
  SOURCES corecomponents_test.cpp
  DEPS vrk_core_startup Qt5::Core)
add_dependencies(corecomponents_test dbpg auth)
target_compile_definitions(corecomponents_test PRIVATE VRK_INSTALL_ROOT="${CMAKE_BINARY_DIR}")
