# Helpers of the test binaries, in small libraries by the lowest layer they need, so that a
# layer's tests link nothing above what they test. Compiled as the tests are (zol_test_flags).
set(ZOL_SUPPORT ${CMAKE_SOURCE_DIR}/testing/support)

# Temporary directories, log reading, loopback sockets, child programs, the MariaDB and FTP
# fixtures' clients, the running service.
add_library(zol_test_support STATIC
  ${ZOL_SUPPORT}/answer_losing_proxy.cpp ${ZOL_SUPPORT}/fake_remote_device.cpp ${ZOL_SUPPORT}/ftp_test_server.cpp ${ZOL_SUPPORT}/log_capture.cpp ${ZOL_SUPPORT}/loopback_pair.cpp
  ${ZOL_SUPPORT}/own_mariadb.cpp ${ZOL_SUPPORT}/program_run.cpp ${ZOL_SUPPORT}/running_service.cpp ${ZOL_SUPPORT}/temp_dir.cpp
  ${ZOL_SUPPORT}/test_mariadb.cpp ${ZOL_SUPPORT}/test_names.cpp)
target_include_directories(zol_test_support PUBLIC ${ZOL_SUPPORT})
target_compile_definitions(zol_test_support PUBLIC
  ZOL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZOL_BINARY_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(zol_test_support PUBLIC zol_platform PkgConfig::MARIADB GTest::gtest)

# The service's settings and the registration tables, written for a test.
add_library(zol_test_support_core STATIC
  ${ZOL_SUPPORT}/download_db_fixture.cpp ${ZOL_SUPPORT}/fake_kt150.cpp ${ZOL_SUPPORT}/kt150_db_fixture.cpp
  ${ZOL_SUPPORT}/registration_db_fixture.cpp ${ZOL_SUPPORT}/upload_db_fixture.cpp
  ${ZOL_SUPPORT}/service_settings.cpp)
target_link_libraries(zol_test_support_core PUBLIC zol_test_support zol_core)

# Image files read back into pixels: a small BMP reader of our own, PNG and JPEG through libpng and
# libjpeg.
add_library(zol_test_support_images STATIC ${ZOL_SUPPORT}/image_files.cpp)
target_include_directories(zol_test_support_images PUBLIC ${ZOL_SUPPORT})
target_link_libraries(zol_test_support_images PUBLIC PNG::PNG JPEG::JPEG)

# A device FTP client against the FTP fixture.
add_library(zol_test_support_history STATIC ${ZOL_SUPPORT}/device_ftp_fixture.cpp)
target_link_libraries(zol_test_support_history PUBLIC zol_test_support_core zol_history)

# A command interpreter on a loopback connection.
add_library(zol_test_support_protocol STATIC ${ZOL_SUPPORT}/protocol_harness.cpp)
target_link_libraries(zol_test_support_protocol PUBLIC zol_test_support_core zol_protocol)

foreach(helpers zol_test_support zol_test_support_core zol_test_support_images zol_test_support_history
        zol_test_support_protocol)
  target_link_libraries(${helpers} PUBLIC zol_test_flags)
endforeach()

# The helpers' own tests.
zol_add_tests(test_support_tests SOURCES ${ZOL_SUPPORT}/program_run_test.cpp LINKS zol_test_support)
