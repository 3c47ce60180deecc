orn_bench(bench_vantle SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vantle_bench.cpp
  LIBS vantle corvel-broker)
