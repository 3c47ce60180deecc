orn_bench(bench_corvel SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/corvel_bench.cpp
  LIBS corvel corvel-broker)
