orn_fuzz(fuzz_replicator_requests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/replicator_requests_fuzz.cpp
  LIBS vantle-replicator-codec wendle-codec)
