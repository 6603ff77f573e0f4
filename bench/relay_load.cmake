# Load generator and TCP targets for bench/relay/relay_bench.js, and the minimal epoll forwarder
# that stands for the floor there (plain POSIX sockets).
find_package(Threads REQUIRED)
add_executable(relay_load ${CMAKE_CURRENT_LIST_DIR}/relay/relay_load.cpp)
target_link_libraries(relay_load PRIVATE Threads::Threads)
add_executable(relay_forwarder ${CMAKE_CURRENT_LIST_DIR}/relay/relay_forwarder.cpp)
target_link_libraries(relay_forwarder PRIVATE Threads::Threads)
