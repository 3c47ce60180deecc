orn_bench(bench_mailbox SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mailbox_bench.cpp LIBS kst-mailbox)
