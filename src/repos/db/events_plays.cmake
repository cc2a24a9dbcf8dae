# The events and plays repositories (football_events and plays), included
# from this folder's CMakeLists.txt.
lv_module(lv_repos_db_events_plays
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/repo_context.cc
          ${CMAKE_CURRENT_LIST_DIR}/events_db.cc
          ${CMAKE_CURRENT_LIST_DIR}/plays_db.cc
          ${CMAKE_CURRENT_LIST_DIR}/plays_db_sync.cc
  PUBLIC_DEPS lv_apperrors lv_bsondoc lv_db lv_models
  PRIVATE_DEPS lv_concurrency lv_logging lv_repos)
# The events and plays repositories' fixture.
lv_testing(lv_repos_db_testing PUBLIC_DEPS lv_db_testing lv_repos_db lv_repos_db_events_plays lv_concurrency GTest::gtest)
lv_test(repos_db_events_plays_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_db_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/plays_db_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/plays_db_sync_test.cc
  DEPS lv_repos_db_testing lv_repos_db_events_plays lv_db lv_logging)
