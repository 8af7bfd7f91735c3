# The point JSON encoder against nlohmann::json, and a synced buffer save against a bare fdatasync.
find_package(nlohmann_json 3 REQUIRED)
add_executable(buffer_bench ${CMAKE_CURRENT_LIST_DIR}/buffer_bench.cc)
target_link_libraries(buffer_bench PRIVATE buffer log benchmark::benchmark nlohmann_json::nlohmann_json)
