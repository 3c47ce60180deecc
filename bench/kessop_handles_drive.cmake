# drive-kessop-handles: orn-kessop as a process through online changes and a restart of its bridge
# (not a Google Benchmark program, so scripts/bench.sh does not run it; see the file's header).
add_executable(drive-kessop-handles ${CMAKE_CURRENT_SOURCE_DIR}/kessop_handles_drive.cpp)
set_target_properties(drive-kessop-handles PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(drive-kessop-handles PRIVATE corvel-broker orn-fake-services orn-ads-bridge
  corvel orn-sdk)
if(TARGET orn-kessop)
  add_dependencies(drive-kessop-handles orn-kessop)
endif()
