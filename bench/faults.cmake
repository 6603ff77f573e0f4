# Fake KT310 devices while MariaDB is killed and restarted and one peer stops reading:
# bench/faults/run builds and runs it.
add_executable(faults_load ${CMAKE_CURRENT_LIST_DIR}/faults/faults_load.cpp)
find_package(Threads REQUIRED)
target_link_libraries(faults_load PRIVATE Threads::Threads)
