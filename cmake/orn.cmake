# Shared build settings and the small helpers every folder uses.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

add_compile_options(-Wall -Wextra)
if(ORN_WERROR)
  add_compile_options(-Werror)
endif()
if(NOT ORN_SANITIZE AND NOT ORN_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Optimised builds: each function and object in a section of its own, and the linker drops
  # those nothing reaches. orn-vantle's code is an eighth smaller, and a service maps fewer code
  # pages at start-up (scripts/idle-rss.sh measures it).
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()
if(ORN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # The sanitizers' per-check data carries a relocation per pointer; packed, the test programs
  # take a third less disk (the whole build about 1 GB less), which a full CI disk had run out of.
  add_link_options(-fsanitize=address,undefined -Wl,-z,pack-relative-relocs)
endif()
if(ORN_FUZZ)
  # Coverage instrumentation for everything; the fuzzer entry point is linked per target.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Only codec code (no Asio, no sockets, no files in its headers) is built for the fuzzers.
# A folder calls orn_async_part() before declaring what needs the runtime.
macro(orn_async_part)
  if(ORN_FUZZ)
    return()
  endif()
endmacro()

# orn_library(<name> SOURCES ... [LIBS ...])
function(orn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# A test program's time limit, in seconds, is what a hang costs. The default is three times what
# the slowest ordinary program takes in the ASan build on a loaded machine (about 80 s); a program
# that runs longer on purpose passes its own TIMEOUT. A slower build (ThreadSanitizer) multiplies
# every limit by ORN_TEST_TIME_SCALE.
set(ORN_TEST_TIME_SCALE 1 CACHE STRING "Factor applied to every test program's time limit")

# orn_test(<name> SOURCES ... [LIBS ...] [TIMEOUT <seconds>]): one GoogleTest binary per library,
# run through CTest.
function(orn_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(ORN_FUZZ OR NOT BUILD_TESTING)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 240)
  endif()
  math(EXPR limit "${A_TIMEOUT} * ${ORN_TEST_TIME_SCALE}")
  find_package(GTest REQUIRED)
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${limit}
    ENVIRONMENT "ORN_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORN_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# orn_executable(<name> SOURCES ... [LIBS ...]): a program of the system. mimalloc is its memory
# allocator: the shared library replaces malloc and operator new for the whole process, so it is
# kept linked even where nothing names it. Left out under the sanitizers, which bring their own.
function(orn_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(NOT ORN_SANITIZE AND NOT ORN_FUZZ)
    find_package(mimalloc REQUIRED)
    target_link_libraries(${name} PRIVATE "-Wl,--push-state,--no-as-needed" mimalloc
                          "-Wl,--pop-state")
  endif()
endfunction()
