orn_bench(bench_submap SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/submap_bench.cpp LIBS orn-common)
