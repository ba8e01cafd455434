# Tests of the storages, the quarantine and its senders, webhooks and the lookup guard.
vrk_test(core_storage_test
  SOURCES
    filestorage_test.cpp
    filestore_test.cpp
    storages_test.cpp
    yvdotcomservice_test.cpp
    quarantine_test.cpp
    cloud_test.cpp
    sandbox_test.cpp
  DEPS vrk_core_storage vrk_platform_settings vrk_test_fakemodule Qt5::Core
  LABELS unit)

# Quarantine and cloud commands over the real dbpg module and a throwaway
# PostgreSQL.
vrk_test(core_storage_pg_test WHOLE
  SOURCES quarantine_pg_test.cpp
  DEPS vrk_core_storage vrk_platform_settings vrk_test_pg Qt5::Core
  LABELS pg)
target_compile_definitions(core_storage_pg_test PRIVATE
  VRK_INSTALL_ROOT="${CMAKE_BINARY_DIR}"
  VRK_DBPG_SCHEMA="${VRK_DBPG_SCHEMA}")
add_dependencies(core_storage_pg_test dbpg)

# Webhook replies and the lookup guard against loopback servers.
vrk_test(core_storage_net_test
  SOURCES
    webhookresponser_test.cpp
    yvdotcomservice_net_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/scripted_http_server.cpp
  DEPS vrk_core_storage vrk_platform_settings vrk_test_fakemodule Qt5::Core Qt5::Network
  LABELS net)

# A webhook receiver behind nginx whose certificate nobody trusts.
vrk_test(core_storage_nginx_test WHOLE
  SOURCES
    webhookresponser_tls_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/nginx_https_server.cpp
  DEPS vrk_core_storage vrk_platform_settings Qt5::Core Qt5::Network
  LABELS nginx)
