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

# tessavox_websocket_sources(source ...)
# Sources that instantiate the WebSocket library (Boost.Beast over Asio):
# each costs more to compile than any other, the more so under the
# sanitizers, which build them with TESSAVOX_WEBSOCKET_SOURCE_OPTIONS.
set(TESSAVOX_WEBSOCKET_SOURCE_OPTIONS "" CACHE STRING
    "Compile options for the sources that instantiate the WebSocket library")
function(tessavox_websocket_sources)
  if(TESSAVOX_WEBSOCKET_SOURCE_OPTIONS)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS ${TESSAVOX_WEBSOCKET_SOURCE_OPTIONS})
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

# Seconds that the slowest suites take (release and asan alike, 8 cores).
# ctest starts the costliest first, so that a fresh tree, which has no
# timings of its own yet, does not end on a long suite running alone; once
# ctest has timed a run it goes by its own figures.
set(TESSAVOX_TEST_COSTS
    sync_test=93 discovery_e2e_test=38 output_jack_test=23 engine_receiver_test=23
    player_soak_test=21 engine_e2e_test=21 player_log_test=21 output_pulse_test=17
    output_alsa_test=17 device_alsa_test=17 engine_soak_test=16 player_test=15
    output_realtime_test=15 trial_server_test=15 protocol_client_test=12 player_sound_test=12
    app_control_test=11 hostile_stream_test=11 device_jack_test=10 device_lifecycle_test=9
    device_pulse_test=8)

# Options for the test binaries' own sources, after the build type's. The
# release and sanitizer presets build them at -O0: that nearly halves their
# compile time, which is most of a build's; the libraries they test keep the
# preset's level (release's -O2 is what the sync and soak tests time), and
# the sanitizers check unoptimized code at least as closely.
set(TESSAVOX_TEST_SOURCE_OPTIONS "" CACHE STRING "Compile options for the tests' own sources")

# tessavox_test_headers()
# The headers that most test sources include, precompiled once for all of
# them (by the target tessavox_test_headers, with the tests' own options):
# parsing them took a fifth to a third of a test source's compile time.
# Each test source sees them all; a source whose definitions do not match
# the header's (_XOPEN_SOURCE) reads them as usual.
function(tessavox_test_headers)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tessavox_test_headers.cpp CONTENT "")
  add_library(tessavox_test_headers OBJECT ${PROJECT_BINARY_DIR}/tessavox_test_headers.cpp)
  target_link_libraries(tessavox_test_headers PRIVATE GTest::gtest GTest::gmock fmt::fmt
                        Threads::Threads)
  tessavox_warnings(tessavox_test_headers)
  target_compile_options(tessavox_test_headers PRIVATE ${TESSAVOX_TEST_SOURCE_OPTIONS})
  target_precompile_headers(tessavox_test_headers PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdlib>
    <cstring> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <set> <span> <string> <string_view> <thread> <utility> <vector>)
endfunction()

# tessavox_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds]
#               [SHARDS n] [COST seconds])
# One ctest entry per test binary, or with SHARDS n entries "name/i" that
# each run every n-th of its cases (so a long binary's cases run side by
# side); ${name}_TESTS lists the entries. The label "concurrency" marks the
# suites that CI also runs under ThreadSanitizer. Every test may use the base
# package's test support (log capture, environment guard, patience). COST
# (seconds, for the whole binary) overrides TESSAVOX_TEST_COSTS.
function(tessavox_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tessavox_base_testing GTest::gtest GTest::gmock
                        GTest::gtest_main)
  tessavox_warnings(${name})
  target_compile_options(${name} PRIVATE ${TESSAVOX_TEST_SOURCE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM tessavox_test_headers)
  set_target_properties(${name} PROPERTIES PCH_WARN_INVALID OFF)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_COST)
    foreach(entry IN LISTS TESSAVOX_TEST_COSTS)
      if(entry MATCHES "^${name}=(.*)$")
        set(ARG_COST ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endif()
  set(tests)
  if(ARG_SHARDS)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}/${shard} COMMAND ${name})
      set_tests_properties(${name}/${shard} PROPERTIES ENVIRONMENT
                           "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
      list(APPEND tests ${name}/${shard})
    endforeach()
    if(ARG_COST)
      math(EXPR ARG_COST "${ARG_COST} / ${ARG_SHARDS}")
    endif()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_COST)
    set_tests_properties(${tests} PROPERTIES COST ${ARG_COST})
  endif()
  if(ARG_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  set(${name}_TESTS ${tests} PARENT_SCOPE)
endfunction()
