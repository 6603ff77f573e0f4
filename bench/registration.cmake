# Registrations per second end to end (fake KT310 devices against a running ZolServer) beside the
# same statements sent straight from libmariadb: bench/registration/run builds and runs both.
add_executable(registration_load ${CMAKE_CURRENT_LIST_DIR}/registration/registration_load.cpp)
find_package(Threads REQUIRED)
target_link_libraries(registration_load PRIVATE Threads::Threads PkgConfig::MARIADB)
