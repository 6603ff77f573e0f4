# The set-up scripts beside a MariaDB server they did not start, scripts/run beside a running
# ZolServer, and install-deps' dry run against Debian's package lists.
add_test(NAME setup_scripts
  COMMAND ${CMAKE_SOURCE_DIR}/testing/setup_scripts_test ${CMAKE_BINARY_DIR}/testing/setup-scripts)
set_tests_properties(setup_scripts PROPERTIES TIMEOUT 900)
