orn_bench(bench_kessop_puller SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_puller_bench.cpp
  LIBS kessop corvel-broker orn-ads-bridge)
