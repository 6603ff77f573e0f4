# How many KT310 and set-top-box connections the listeners hold, their memory and the time to
# accept 10,000 (the sessions run the command interpreter, as in the service): cmake -DZOL_BENCH=ON
# (a build without sanitizers), then run ./connections_bench.
add_executable(connections_bench ${CMAKE_SOURCE_DIR}/bench/connections_bench.cpp)
target_link_libraries(connections_bench PRIVATE zol_protocol)
