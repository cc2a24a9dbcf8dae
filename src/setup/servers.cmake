# The two HTTP servers: their chains, ports, port file and run loop.
lv_module(lv_setup_servers
  SOURCES recovery.cc request_log.cc json_handler.cc servers.cc
  PUBLIC_DEPS lv_net lv_routes lv_apperrors lv_concurrency lv_logging
  PRIVATE_DEPS lv_setup_environment)
# Function names in the recovery step's stack text.
target_link_options(lv_setup_servers INTERFACE ${LV_EXPORT_OWN_SYMBOLS})
lv_test(setup_servers_test
  SOURCES recovery_test.cc request_log_test.cc json_handler_test.cc servers_test.cc
  DEPS lv_setup_servers lv_net_testing CURL::libcurl)
