# The file download thread against a scripted loopback server and a real
# nginx.
vrk_test(core_download_net_test QT
  SOURCES basedownloader_net_test.cpp ${PROJECT_SOURCE_DIR}/tests/support/scripted_http_server.cpp
  DEPS vrk_core_download Qt5::Network
  LABELS net)
vrk_test(core_download_nginx_test QT WHOLE
  SOURCES basedownloader_nginx_test.cpp ${PROJECT_SOURCE_DIR}/tests/support/nginx_https_server.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/scripted_http_server.cpp
  DEPS vrk_core_download Qt5::Network
  LABELS nginx)
