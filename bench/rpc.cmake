orn_bench(bench_rpc SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rpc_bench.cpp
  LIBS corvel corvel-broker)
