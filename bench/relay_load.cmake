# Load generator and TCP targets for bench/relay/relay_bench.js (plain POSIX sockets).
add_executable(relay_load ${CMAKE_CURRENT_LIST_DIR}/relay/relay_load.cpp)
find_package(Threads REQUIRED)
target_link_libraries(relay_load PRIVATE Threads::Threads)
