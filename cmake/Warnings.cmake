# Compiler settings shared by every target of the project.

add_library(veltrane_options INTERFACE)
target_compile_options(veltrane_options INTERFACE -Wall -Wextra)
if(VELTRANE_WERROR)
  target_compile_options(veltrane_options INTERFACE -Werror)
endif()
# GCC 12 reports impossible overlaps inside std::string at -O3 (GCC bug 105651).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(veltrane_options INTERFACE -Wno-restrict)
endif()

if(VELTRANE_SANITIZE)
  target_compile_options(veltrane_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(veltrane_options INTERFACE -fsanitize=address,undefined)
endif()

# Every library is instrumented for the fuzzer; only the harnesses link its driver.
if(VELTRANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTRANE_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  target_compile_options(veltrane_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(veltrane_options INTERFACE -fsanitize=address,undefined)
  # The conventional switch for checks that only stand in a fuzzer's way.
  target_compile_definitions(veltrane_options INTERFACE FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
endif()

if(VELTRANE_TSAN)
  target_compile_options(veltrane_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(veltrane_options INTERFACE -fsanitize=thread)
endif()

# veltrane_test(<name> SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable registered with ctest, test by test.
function(veltrane_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main veltrane_options)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# veltrane_benchmark(<name> SOURCES ... LIBS ...)
function(veltrane_benchmark name)
  if(NOT VELTRANE_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main veltrane_options)
endfunction()
