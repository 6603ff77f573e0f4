# Registrations per second through the device request service while the GIS work runs beside them
# (none, the GIS source up, the GIS source down): bench/gis_outage/run builds and runs it.
add_executable(gis_outage_bench ${CMAKE_CURRENT_LIST_DIR}/gis_outage/gis_outage_bench.cpp)
target_link_libraries(gis_outage_bench PRIVATE zol_dataservice zol_test_support_core)
