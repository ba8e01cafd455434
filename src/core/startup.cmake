# The core start-up: the core modes, the component set and its wiring.
vrk_library(vrk_core_startup QT
  SOURCES
    core.cpp
    coreparts.cpp
    corecomponents.cpp
    corecomponents_steps.cpp
    auditlogsettingslistener.cpp
    updatedownloaderlistener.cpp
  DEPS vrk_common_modulethreads vrk_core_workflowtemplates vrk_core_workflow vrk_core_download vrk_core_update
       vrk_core_storage vrk_core_scancache vrk_core_registration vrk_core_migration vrk_core_postgres
       vrk_core_config vrk_core_communication vrk_core_schema vrk_workflowblocks vrk_common_rest
       vrk_common_rest_users vrk_common_rest_config vrk_common_workflow vrk_common_update
       vrk_common_schemaconfig vrk_common_audit vrk_common_extension vrk_common_log vrk_common_base Qt5::Core)
