orn_bench(bench_oid SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/oid_bench.cpp LIBS orn-common)
