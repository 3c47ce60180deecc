orn_bench(bench_wendle SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wendle_bench.cpp
  LIBS wendle memory-pubsub kst-mailbox-codec)
if(ORN_BENCH_MIMALLOC)
  target_link_libraries(bench_wendle PRIVATE mimalloc)
endif()
