orn_fuzz(fuzz_kessop_params SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_params_fuzz.cpp
  LIBS kessop-model)
