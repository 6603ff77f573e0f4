# End-to-end tests of the built ZolServer: each runs the program as a child in a directory of its
# own, beside the MariaDB fixture and fake devices and clients on loopback.
file(GLOB ZOL_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/testing/zolserver_e2e/*_test.cpp)
zol_add_tests(zolserver_e2e_tests DATABASE SOURCES ${ZOL_E2E_TESTS} LINKS zol_test_support DEPENDS ZolServer)
