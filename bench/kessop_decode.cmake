orn_bench(bench_kessop_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_decode_bench.cpp
  LIBS kessop-model kst-mailbox)
if(ORN_BENCH_MIMALLOC)
  target_link_libraries(bench_kessop_decode PRIVATE mimalloc)
endif()
