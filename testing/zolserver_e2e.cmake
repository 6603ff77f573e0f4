# End-to-end tests of the built ZolServer: each runs the program as a child in a directory of its
# own, beside the MariaDB fixture and fake devices and clients on loopback.
file(GLOB ZOL_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/testing/zolserver_e2e/*_test.cpp)
list(FILTER ZOL_E2E_TESTS EXCLUDE REGEX "(downloads|csv_uploads|binary_gis_uploads|netport)_end_to_end_db_test\\.cpp$")
zol_add_tests(zolserver_e2e_tests DATABASE SOURCES ${ZOL_E2E_TESTS} LINKS zol_test_support DEPENDS ZolServer)

# The download cases share one running service, so the suite is one CTest test.
add_executable(zolserver_downloads_e2e_tests ${CMAKE_SOURCE_DIR}/testing/zolserver_e2e/downloads_end_to_end_db_test.cpp)
target_link_libraries(zolserver_downloads_e2e_tests PRIVATE zol_test_support GTest::gtest_main)
set_target_properties(zolserver_downloads_e2e_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(zolserver_downloads_e2e_tests ZolServer)
add_test(NAME DownloadsEndToEnd COMMAND zolserver_downloads_e2e_tests)
set_tests_properties(DownloadsEndToEnd PROPERTIES FIXTURES_REQUIRED ${ZOL_MARIADB_FIXTURE} TIMEOUT 300
                     ENVIRONMENT "ZOL_MARIADB_ENV=${ZOL_MARIADB_ENV}")

# The CSV upload cases share one running service as well.
add_executable(zolserver_csv_uploads_e2e_tests ${CMAKE_SOURCE_DIR}/testing/zolserver_e2e/csv_uploads_end_to_end_db_test.cpp)
target_link_libraries(zolserver_csv_uploads_e2e_tests PRIVATE zol_test_support GTest::gtest_main)
set_target_properties(zolserver_csv_uploads_e2e_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(zolserver_csv_uploads_e2e_tests ZolServer)
add_test(NAME CsvUploadsEndToEnd COMMAND zolserver_csv_uploads_e2e_tests)
set_tests_properties(CsvUploadsEndToEnd PROPERTIES FIXTURES_REQUIRED ${ZOL_MARIADB_FIXTURE} TIMEOUT 300
                     ENVIRONMENT "ZOL_MARIADB_ENV=${ZOL_MARIADB_ENV}")

# The NETPORT cases share one running service too.
add_executable(zolserver_netport_e2e_tests ${CMAKE_SOURCE_DIR}/testing/zolserver_e2e/netport_end_to_end_db_test.cpp)
target_link_libraries(zolserver_netport_e2e_tests PRIVATE zol_test_support GTest::gtest_main)
set_target_properties(zolserver_netport_e2e_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(zolserver_netport_e2e_tests ZolServer)
add_test(NAME NetportEndToEnd COMMAND zolserver_netport_e2e_tests)
set_tests_properties(NetportEndToEnd PROPERTIES FIXTURES_REQUIRED ${ZOL_MARIADB_FIXTURE} TIMEOUT 300
                     ENVIRONMENT "ZOL_MARIADB_ENV=${ZOL_MARIADB_ENV}")

# The GIS, RX9 and C-CMTS upload cases share one running service too.
add_executable(zolserver_binary_gis_uploads_e2e_tests
               ${CMAKE_SOURCE_DIR}/testing/zolserver_e2e/binary_gis_uploads_end_to_end_db_test.cpp)
target_link_libraries(zolserver_binary_gis_uploads_e2e_tests PRIVATE zol_test_support GTest::gtest_main)
set_target_properties(zolserver_binary_gis_uploads_e2e_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(zolserver_binary_gis_uploads_e2e_tests ZolServer)
add_test(NAME BinaryGisUploadsEndToEnd COMMAND zolserver_binary_gis_uploads_e2e_tests)
set_tests_properties(BinaryGisUploadsEndToEnd PROPERTIES FIXTURES_REQUIRED ${ZOL_MARIADB_FIXTURE} TIMEOUT 300
                     ENVIRONMENT "ZOL_MARIADB_ENV=${ZOL_MARIADB_ENV}")
