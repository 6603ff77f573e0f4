# Throughput of Pontrel's frame parser and builders (Google Benchmark).
add_executable(pontrel_codec_bench ${CMAKE_CURRENT_LIST_DIR}/pontrel_codec_bench.cpp)
target_link_libraries(pontrel_codec_bench PRIVATE pontrel_lib benchmark::benchmark)
# The frames a browser sends, built as the tests build them.
target_include_directories(pontrel_codec_bench PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
