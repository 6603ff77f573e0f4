# End-to-end tests of the built ZolServer: each runs the program as a child in a directory of its
# own, beside the MariaDB fixture and fake devices and clients on loopback.
set(ZOL_E2E_DIR ${CMAKE_SOURCE_DIR}/testing/zolserver_e2e)

# A suite whose cases share one running service (testing/support/shared_service_suite.h): the
# cases depend on the suite's start, so the whole suite is the one CTest test `test`. The binary
# is zolserver_<stem>_e2e_tests for the source <stem>_end_to_end_db_test.cpp.
set(ZOL_SHARED_SERVICE_E2E_SOURCES "")
function(zol_add_shared_service_e2e test source)
  string(REGEX REPLACE "_end_to_end_db_test\\.cpp$" "" stem ${source})
  set(target zolserver_${stem}_e2e_tests)
  add_executable(${target} ${ZOL_E2E_DIR}/${source})
  target_link_libraries(${target} PRIVATE zol_test_support GTest::gtest_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(${target} ZolServer)
  add_test(NAME ${test} COMMAND ${target})
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED ${ZOL_MARIADB_FIXTURE} TIMEOUT 300
                       ENVIRONMENT "ZOL_MARIADB_ENV=${ZOL_MARIADB_ENV}" RESOURCE_LOCK ${ZOL_SERVICE_LOCK})
  set(ZOL_SHARED_SERVICE_E2E_SOURCES ${ZOL_SHARED_SERVICE_E2E_SOURCES} ${ZOL_E2E_DIR}/${source} PARENT_SCOPE)
endfunction()

zol_add_shared_service_e2e(DownloadsEndToEnd downloads_end_to_end_db_test.cpp)
zol_add_shared_service_e2e(CsvUploadsEndToEnd csv_uploads_end_to_end_db_test.cpp)
# The GIS export at start and the instruments' check and download of it.
zol_add_shared_service_e2e(GisExportEndToEnd gis_export_end_to_end_db_test.cpp)
zol_add_shared_service_e2e(NetportEndToEnd netport_end_to_end_db_test.cpp)
# Its screenshots are decoded back.
target_link_libraries(zolserver_netport_e2e_tests PRIVATE zol_test_support_images)
# The GIS, RX9 and C-CMTS upload cases.
zol_add_shared_service_e2e(BinaryGisUploadsEndToEnd binary_gis_uploads_end_to_end_db_test.cpp)
# CSV uploads cut by a stop, a kill and a lock past the read limit; the cases stop, kill and start
# the suite's service again.
zol_add_shared_service_e2e(UploadRestartsEndToEnd upload_restarts_end_to_end_db_test.cpp)
# C-CMTS lists on both sides of a month's end, on a service whose clock the case sets (faketime).
zol_add_shared_service_e2e(CcmtsMonthEndToEnd ccmts_month_end_to_end_db_test.cpp)

# The other suites: a CTest test a case. No whole run: each case runs a service of its own, so
# its process shares little with the next case's, and a whole run would hold the service lock for
# nearly three minutes more on the suite's serial path. The longest cases (a database of their own
# killed and started again beside uploads of 150,000 rows) take some three minutes on a busy
# machine: ten minutes before CTest ends one.
file(GLOB ZOL_E2E_TESTS CONFIGURE_DEPENDS ${ZOL_E2E_DIR}/*_test.cpp)
list(REMOVE_ITEM ZOL_E2E_TESTS ${ZOL_SHARED_SERVICE_E2E_SOURCES})
zol_add_tests(zolserver_e2e_tests DATABASE NOT_WHOLE LOCKED_CASES "*" TIMEOUT 600 SOURCES ${ZOL_E2E_TESTS}
              LINKS zol_test_support DEPENDS ZolServer)
