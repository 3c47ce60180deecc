orn_fuzz(fuzz_wendle_unpack SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wendle_unpack_fuzz.cpp
  LIBS wendle-codec)
# The codec's bzip2 streams take their workspace from the target's kept blocks.
target_link_options(fuzz_wendle_unpack PRIVATE
  -Wl,--wrap=BZ2_bzCompressInit -Wl,--wrap=BZ2_bzDecompressInit)
