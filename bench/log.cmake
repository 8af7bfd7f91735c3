# Lines per second through the service log's file path versus a plain fprintf (prints figures).
add_executable(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cc)
target_link_libraries(log_bench PRIVATE log)
