# drive-kessop: orn-kessop as a process measured from outside (not a Google Benchmark program, so
# scripts/bench.sh does not run it; see the file's header for its modes).
add_executable(drive-kessop ${CMAKE_CURRENT_SOURCE_DIR}/kessop_drive.cpp)
set_target_properties(drive-kessop PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(drive-kessop PRIVATE corvel-broker orn-fake-services orn-ads-bridge corvel
  orn-sdk)
if(TARGET orn-kessop)
  add_dependencies(drive-kessop orn-kessop orn-ads-bridge-bin)
endif()
