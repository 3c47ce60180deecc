orn_fuzz(fuzz_kessop_ads_value SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_ads_value_fuzz.cpp
  LIBS kessop-model)
