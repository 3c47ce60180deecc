orn_fuzz(fuzz_vantle_payload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vantle_payload_fuzz.cpp
  LIBS vantle-payload)
