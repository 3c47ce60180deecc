# rtt-echo: the echo anchors `drive-replication ping` measures the replicator against (not a
# Google Benchmark program; see the file's header).
add_executable(rtt-echo ${CMAKE_CURRENT_SOURCE_DIR}/rtt_echo.cpp)
set_target_properties(rtt-echo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(rtt-echo PRIVATE skarn-codec mosquitto)
add_dependencies(drive-replication rtt-echo)
