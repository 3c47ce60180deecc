orn_bench(bench_kessop_actions SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_actions_bench.cpp
  LIBS kessop corvel corvel-broker orn-ads-bridge)
target_compile_definitions(bench_kessop_actions PRIVATE
  ORN_KESSOP_EXE="$<TARGET_FILE:orn-kessop>")
add_dependencies(bench_kessop_actions orn-kessop)
