# Set-top-box alarm blocks stored per second (and the alarm flood of bench/faults/alarm_flood, and
# idle devices): bench/stb_alarms/run builds and runs it.
add_executable(stb_alarm_load ${CMAKE_CURRENT_LIST_DIR}/stb_alarms/stb_alarm_load.cpp)
find_package(Threads REQUIRED)
target_link_libraries(stb_alarm_load PRIVATE Threads::Threads PkgConfig::MARIADB)
