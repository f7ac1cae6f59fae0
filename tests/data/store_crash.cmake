# The stores under crashes and concurrent writers: a writer process started many times by the test.
add_executable(store_writer ${CMAKE_CURRENT_SOURCE_DIR}/store_writer.cpp)
target_link_libraries(store_writer PRIVATE tarvelo_data)
tarvelo_add_test(test_data_store_crash SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_crash_test.cpp
                 LIBS tarvelo_data LABELS data)
target_compile_definitions(test_data_store_crash PRIVATE STORE_WRITER="$<TARGET_FILE:store_writer>")
add_dependencies(test_data_store_crash store_writer)
set_tests_properties(test_data_store_crash PROPERTIES TIMEOUT 600)
