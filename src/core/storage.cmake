# File storages, the quarantine with its senders, webhook replies and the
# cloud lookup guard.
vrk_library(vrk_core_storage QT
  SOURCES
    filestorage.cpp
    filestore.cpp
    storagedb.cpp
    storagebase.cpp
    sanitizedstorage.cpp
    dlpstorage.cpp
    yvdotcomservice.cpp
    quarantinedfile.cpp
    quarantinedb.cpp
    quarantine.cpp
    quarantinesender.cpp
    clouddb.cpp
    cloud.cpp
    sandboxdb.cpp
    sandbox.cpp
    webhookstatusdbworker.cpp
    webhookresponser.cpp
    sanitizedwebhookresponser.cpp
  DEPS vrk_common_rest_config vrk_common_sql vrk_common_extension vrk_common_network vrk_common_log
       vrk_common_base vrk_core_config Qt5::Core Qt5::Network)
