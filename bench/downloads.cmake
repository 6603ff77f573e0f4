# Autotest project downloads per second end to end (fake KT310 analyzers against a running
# ZolServer) beside the same statements sent straight from libmariadb: bench/downloads/run builds
# and runs both.
add_executable(downloads_load ${CMAKE_CURRENT_LIST_DIR}/downloads/downloads_load.cpp)
find_package(Threads REQUIRED)
target_link_libraries(downloads_load PRIVATE Threads::Threads PkgConfig::MARIADB)
