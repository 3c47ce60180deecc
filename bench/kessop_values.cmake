orn_bench(bench_kessop_values SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_values_bench.cpp
  LIBS kessop-model)
