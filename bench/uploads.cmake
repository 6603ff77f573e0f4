# KT310 CSV history uploads end to end (fake KT310 analyzers against a running ZolServer) beside
# the same statements sent straight from libmariadb: bench/uploads/run builds and runs both.
add_executable(uploads_load ${CMAKE_CURRENT_LIST_DIR}/uploads/uploads_load.cpp)
find_package(Threads REQUIRED)
target_link_libraries(uploads_load PRIVATE Threads::Threads PkgConfig::MARIADB)
