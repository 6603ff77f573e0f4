# Mixed traffic against a running ZolServer for a given time (registrations, CSV uploads, set-top
# boxes' alarm blocks, platform devices with Web clients, reconnects): bench/soak/run builds and
# runs it.
add_executable(soak_load ${CMAKE_CURRENT_LIST_DIR}/soak/soak_load.cpp)
find_package(Threads REQUIRED)
target_link_libraries(soak_load PRIVATE Threads::Threads)
