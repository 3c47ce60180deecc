orn_fuzz(fuzz_split_fields SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/split_fields_fuzz.cpp
  LIBS wendle-codec)
