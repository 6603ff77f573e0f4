# The installed tree and the Debian package, from a build of the programs with the tests off.
set(ZOL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/testing/package)
add_test(NAME package_tree_and_deb COMMAND ${CMAKE_SOURCE_DIR}/testing/package_test ${ZOL_PACKAGE_DIR})
set_tests_properties(package_tree_and_deb PROPERTIES TIMEOUT 1500 FIXTURES_SETUP release_build)
