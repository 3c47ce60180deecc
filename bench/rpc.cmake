orn_bench(bench_rpc SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rpc_bench.cpp
  LIBS corvel corvel-broker)
# The RPC layer allocates per call: measured with the allocator the services run with.
if(ORN_BENCH_MIMALLOC)
  target_link_libraries(bench_rpc PRIVATE mimalloc)
endif()
