# The database start-up steps of setup: host identity, indexes, migrations.
lv_module(lv_setup_db SOURCES db_setup.cc
  PUBLIC_DEPS lv_apperrors
  PRIVATE_DEPS lv_db lv_dbmigrate lv_migrations lv_repos_db lv_setup_appsettings lv_utils lv_logging)
lv_test(setup_db_test SOURCES db_setup_test.cc
  DEPS lv_db_testing lv_setup_db lv_db lv_dbmigrate lv_setup_appsettings lv_setup_environment
       lv_logging)
