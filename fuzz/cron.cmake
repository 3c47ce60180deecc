orn_fuzz(fuzz_cron SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cron_fuzz.cpp LIBS orn-common)
