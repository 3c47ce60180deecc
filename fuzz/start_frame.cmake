orn_fuzz(fuzz_start_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/start_frame_fuzz.cpp
  LIBS orn-sdk-codec)
