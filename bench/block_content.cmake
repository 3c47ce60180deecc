orn_bench(bench_block_content SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/block_content_bench.cpp
  LIBS vantle-replicator-codec kst-mailbox)
