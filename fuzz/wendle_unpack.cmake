orn_fuzz(fuzz_wendle_unpack SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wendle_unpack_fuzz.cpp
  LIBS wendle-codec)
