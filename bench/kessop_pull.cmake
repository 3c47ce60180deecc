orn_bench(bench_kessop_pull SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_pull_bench.cpp
  LIBS kessop-model)
