# The call log shared by two processes: a helper writer started twice by the test.
add_executable(call_log_writer ${CMAKE_CURRENT_SOURCE_DIR}/call_log_writer.cpp)
target_link_libraries(call_log_writer PRIVATE tarvelo_data)
tarvelo_add_test(test_data_call_log_processes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/call_log_processes_test.cpp
                 LIBS tarvelo_data LABELS data)
target_compile_definitions(test_data_call_log_processes PRIVATE CALL_LOG_WRITER="$<TARGET_FILE:call_log_writer>")
add_dependencies(test_data_call_log_processes call_log_writer)
