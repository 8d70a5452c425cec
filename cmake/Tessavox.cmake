# Helpers that give every target of ours the same language level and warnings.

# Warnings are always on; they stop the build only where we ask for it
# (TESSAVOX_WERROR: the presets and CI), never in a packager's build.
function(tessavox_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(TESSAVOX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tessavox_library(name SOURCES ... [DEPS ...])
function(tessavox_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tessavox_warnings(${name})
endfunction()

# tessavox_sample_loops(source ...)
# Sources whose per-sample loops run over every buffer. GCC vectorizes at -O2
# only loops whose length is known; these are built so that it vectorizes the
# others too.
function(tessavox_sample_loops)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS
                                "-ftree-vectorize;-fvect-cost-model=cheap")
  endif()
endfunction()

# tessavox_executable(name SOURCES ... [DEPS ...])
function(tessavox_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  tessavox_warnings(${name})
endfunction()

# tessavox_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# One ctest entry per test binary. The label "concurrency" marks the suites
# that CI also runs under ThreadSanitizer. Every test may use the base
# package's test support (log capture, environment guard, patience).
function(tessavox_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tessavox_base_testing GTest::gtest GTest::gmock
                        GTest::gtest_main)
  tessavox_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
