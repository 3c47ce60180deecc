orn_fuzz(fuzz_kessop_config SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_config_fuzz.cpp
  LIBS kessop-model)
