orn_bench(bench_collector SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/collector_bench.cpp
  LIBS vantle corvel-broker)
