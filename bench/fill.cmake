orn_bench(bench_fill SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fill_bench.cpp
  LIBS vantle corvel-broker orn-fake-services)
