# Floods of connections that never register, with a victim device registering meanwhile, and the
# reconnect storm after a restart: bench/faults/floods and bench/storm/run build and run them.
add_executable(floods_load ${CMAKE_CURRENT_LIST_DIR}/faults/floods_load.cpp)
find_package(Threads REQUIRED)
target_link_libraries(floods_load PRIVATE Threads::Threads PkgConfig::MARIADB)
add_executable(storm_load ${CMAKE_CURRENT_LIST_DIR}/storm/storm_load.cpp)
target_link_libraries(storm_load PRIVATE Threads::Threads PkgConfig::MARIADB)
