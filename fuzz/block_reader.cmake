orn_fuzz(fuzz_block_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/block_reader_fuzz.cpp
  LIBS kst-mailbox-codec)
