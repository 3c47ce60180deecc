orn_fuzz(fuzz_block_files SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/block_files_fuzz.cpp
  LIBS vantle-block-files)
