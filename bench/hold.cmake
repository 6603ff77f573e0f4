# Hundreds of thousands of registered set-top boxes held at once and the floods beside them
# (fake boxes and devices on one epoll thread), and the minimal epoll server of their floor:
# bench/hold/run and bench/hold/floods build and run them.
add_executable(hold_load ${CMAKE_CURRENT_LIST_DIR}/hold/hold_load.cpp)
add_executable(flood_load ${CMAKE_CURRENT_LIST_DIR}/hold/flood_load.cpp)
find_package(Threads REQUIRED)
target_link_libraries(flood_load PRIVATE Threads::Threads)
