# Web commands and screenshot-sized blocks relayed to remote devices through a running ZolServer,
# beside a minimal relay doing the same exchanges: bench/netport/run builds and runs both.
add_executable(netport_load ${CMAKE_CURRENT_LIST_DIR}/netport/netport_load.cpp)
find_package(Threads REQUIRED)
target_link_libraries(netport_load PRIVATE Threads::Threads)
