orn_fuzz(fuzz_wendle_rpc_loop SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wendle_rpc_loop_fuzz.cpp
  LIBS wendle-codec)
