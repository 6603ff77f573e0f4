# CSV history upload parsing throughput: cmake -DZOL_BENCH=ON, then run ./history_csv_bench.
add_executable(history_csv_bench ${CMAKE_SOURCE_DIR}/bench/history_csv_bench.cpp)
target_link_libraries(history_csv_bench PRIVATE zol_history benchmark::benchmark)
