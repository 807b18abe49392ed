# Handle, pages, insertion, keys, indexes, the integrity checker, the model test and allocation
# faults.
add_executable(rstore_core_tests
    ${CMAKE_CURRENT_LIST_DIR}/hooks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/check_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_test.cpp)
target_link_libraries(rstore_core_tests
    PRIVATE rstore rstore_support test_support GTest::gtest_main)
nutrovadb_discover_tests(rstore_core_tests)
