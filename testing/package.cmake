# The installed tree and the Debian package, from a build of the programs with the tests off, and
# then its tests built too; then scripts/run on that same release build.
set(ZOL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/testing/package)
add_test(NAME package_tree_and_deb COMMAND ${CMAKE_SOURCE_DIR}/testing/package_test ${ZOL_PACKAGE_DIR})
set_tests_properties(package_tree_and_deb PROPERTIES TIMEOUT 2700 FIXTURES_SETUP release_build)
add_test(NAME run_script
  COMMAND ${CMAKE_SOURCE_DIR}/testing/run_script_check ${ZOL_PACKAGE_DIR}/build ${CMAKE_BINARY_DIR}/testing/run-script)
# 77: another ZolServer runs on the machine, beside which scripts/run refuses to start.
set_tests_properties(run_script PROPERTIES TIMEOUT 900 FIXTURES_REQUIRED release_build SKIP_RETURN_CODE 77
                     RESOURCE_LOCK ${ZOL_SERVICE_LOCK})
