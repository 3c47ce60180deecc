orn_bench(bench_acl SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acl_bench.cpp LIBS orn-common)
