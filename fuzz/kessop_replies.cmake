orn_fuzz(fuzz_kessop_replies SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_replies_fuzz.cpp
  LIBS kessop-model)
