orn_bench(bench_msgpack SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/msgpack_bench.cpp LIBS orn-common)
# The peer library only serves as the baseline of the comparison; it needs nothing of Boost.
target_compile_definitions(bench_msgpack PRIVATE MSGPACK_NO_BOOST)
# Measured with the allocator the services run with (ORN_BENCH_MIMALLOC=OFF: the C library's).
option(ORN_BENCH_MIMALLOC "Link the benchmarks with mimalloc, as the services are" ON)
if(ORN_BENCH_MIMALLOC)
  target_link_libraries(bench_msgpack PRIVATE mimalloc)
endif()
