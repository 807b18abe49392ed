# Test support shared by every record store test executable: counting and failing allocation
# hooks.
add_library(rstore_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/test_hooks.cpp)
target_include_directories(rstore_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(rstore_test_support PUBLIC rstore)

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
    PRIVATE rstore rstore_test_support test_support GTest::gtest_main)
nutrovadb_discover_tests(rstore_core_tests)
