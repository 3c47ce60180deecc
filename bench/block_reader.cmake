orn_bench(bench_block_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/block_reader_bench.cpp
  LIBS kst-mailbox)
