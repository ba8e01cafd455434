# The scan-request cache, its database statements and write-behind thread.
vrk_library(vrk_core_scancache QT
  SOURCES
    scanrequest.cpp
    scandbcolumns.cpp
    scandbprivate.cpp
    dbupdater.cpp
    scandb.cpp
    scheduler.cpp
    cleanupscheduler.cpp
  DEPS vrk_common_rest_config vrk_common_sql vrk_common_extension vrk_common_network_core vrk_common_log vrk_common_base vrk_core_config
       Qt5::Core)
