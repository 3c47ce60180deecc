orn_bench(bench_skarn SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/skarn_bench.cpp
  LIBS skarn skarn-server)
