orn_fuzz(fuzz_skarn_frames SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/skarn_frames_fuzz.cpp
  LIBS skarn-codec)
