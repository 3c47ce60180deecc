# drive-replication: orn-vantle as a process measured from outside (not a Google Benchmark
# program, so scripts/bench.sh does not run it; see the file's header for its modes).
add_executable(drive-replication ${CMAKE_CURRENT_SOURCE_DIR}/replication_drive.cpp)
set_target_properties(drive-replication PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(drive-replication PRIVATE corvel-broker orn-fake-services orn-mosquitto orn-throttle-proxy
  wendle-codec skarn-codec kst-mailbox-codec vantle-replicator-codec corvel orn-sdk)
add_dependencies(drive-replication orn-vantle corvel-broker-bin skarn-server-bin)
