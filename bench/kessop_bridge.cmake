orn_bench(bench_kessop_bridge SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_bridge_bench.cpp
  LIBS kessop orn-ads-bridge corvel-broker)
