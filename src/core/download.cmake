# The file download thread of the files the core scans.
vrk_library(vrk_core_download QT
  SOURCES basedownloader.cpp
  DEPS vrk_common_network vrk_common_log vrk_common_base Qt5::Network Qt5::Core)
