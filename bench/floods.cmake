# Floods of connections that never register, with a victim device registering meanwhile, and the
# reconnect storm after a restart: bench/faults/floods and bench/storm/run build and run them.
add_executable(floods_load ${CMAKE_CURRENT_LIST_DIR}/faults/floods_load.cpp)
find_package(Threads REQUIRED)
target_link_libraries(floods_load PRIVATE Threads::Threads PkgConfig::MARIADB)
add_executable(storm_load ${CMAKE_CURRENT_LIST_DIR}/storm/storm_load.cpp)
target_link_libraries(storm_load PRIVATE Threads::Threads PkgConfig::MARIADB)
# The main thread's database work in a storm on a large fleet (bench/storm/rows): the service's
# dispatcher against a private MariaDB, no network layer.
add_executable(storm_rows ${CMAKE_CURRENT_LIST_DIR}/storm/storm_rows.cpp)
target_link_libraries(storm_rows PRIVATE zol_dataservice Threads::Threads PkgConfig::MARIADB)
