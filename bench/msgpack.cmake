orn_bench(bench_msgpack SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/msgpack_bench.cpp LIBS orn-common)
# The peer library only serves as the baseline of the comparison; it needs nothing of Boost.
target_compile_definitions(bench_msgpack PRIVATE MSGPACK_NO_BOOST)
if(ORN_BENCH_MIMALLOC)
  target_link_libraries(bench_msgpack PRIVATE mimalloc)
endif()
