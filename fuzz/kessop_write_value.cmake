orn_fuzz(fuzz_kessop_write_value SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_write_value_fuzz.cpp
  LIBS kessop-model)
