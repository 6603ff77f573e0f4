# A private MariaDB server for the tests that need one: started once per ctest run as a fixture,
# stopped at its end. Tests that need it declare FIXTURES_REQUIRED ${ZOL_MARIADB_FIXTURE} and read
# the connection details from the file named by ZOL_MARIADB_ENV (zol_add_tests does both).
set(ZOL_MARIADB_DIR ${CMAKE_BINARY_DIR}/testing/mariadb)
set(ZOL_MARIADB_ENV ${ZOL_MARIADB_DIR}/env)
set(ZOL_MARIADB_FIXTURE mariadb)

add_test(NAME mariadb_start
  COMMAND ${CMAKE_SOURCE_DIR}/testing/mariadb start ${ZOL_MARIADB_DIR} --fresh --fast)
set_tests_properties(mariadb_start PROPERTIES FIXTURES_SETUP ${ZOL_MARIADB_FIXTURE} TIMEOUT 180)
add_test(NAME mariadb_stop COMMAND ${CMAKE_SOURCE_DIR}/testing/mariadb stop ${ZOL_MARIADB_DIR})
set_tests_properties(mariadb_stop PROPERTIES FIXTURES_CLEANUP ${ZOL_MARIADB_FIXTURE} TIMEOUT 120)

# The launcher that a local run of the service uses, with its own server and data directory.
add_test(NAME local_mariadb
  COMMAND ${CMAKE_SOURCE_DIR}/testing/local_mariadb_test ${CMAKE_BINARY_DIR}/testing/local-mariadb-test)
set_tests_properties(local_mariadb PROPERTIES TIMEOUT 300)
