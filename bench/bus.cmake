orn_bench(bench_bus SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bus_bench.cpp
  LIBS vantle corvel-broker)
target_compile_definitions(bench_bus PRIVATE
  ORN_BROKER_EXE="$<TARGET_FILE:corvel-broker-bin>"
  ORN_VANTLE_EXE="$<TARGET_FILE:orn-vantle>")
add_dependencies(bench_bus corvel-broker-bin orn-vantle)
