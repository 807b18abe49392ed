# Update, deletion, clearing and index control: free-block merging, in-place and moving updates,
# suspended indexes, rebuilds, index slots, and allocation faults in each of them.
add_executable(rstore_update_tests
    ${CMAKE_CURRENT_LIST_DIR}/delete_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index_control_test.cpp)
target_link_libraries(rstore_update_tests PRIVATE rstore rstore_support GTest::gtest_main)
nutrovadb_discover_tests(rstore_update_tests)
