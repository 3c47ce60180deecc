orn_fuzz(fuzz_wendle_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wendle_frame_fuzz.cpp
  LIBS wendle-codec)
