# Cursors, key searches, positions and definitions; store files, page sizes and the operations
# the store does not offer.
add_executable(rstore_cursor_tests
    ${CMAKE_CURRENT_LIST_DIR}/cursor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/search_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_test.cpp)
target_link_libraries(rstore_cursor_tests
    PRIVATE rstore rstore_support test_support GTest::gtest_main)
nutrovadb_discover_tests(rstore_cursor_tests)
