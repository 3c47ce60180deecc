orn_fuzz(fuzz_block_content SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/block_content_fuzz.cpp
  LIBS vantle-replicator-codec)
