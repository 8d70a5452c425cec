# The player service and its reconnect supervisor.
find_package(nlohmann_json 3.11 REQUIRED)

tessavox_library(tessavox_player
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/player.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reconnect.cpp
  DEPS tessavox_engine tessavox_output tessavox_protocol tessavox_task tessavox_base
       nlohmann_json::nlohmann_json)

if(BUILD_TESTING)
  # A recording output, a scripted server and a log of notifications.
  tessavox_library(tessavox_player_testing
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/player_testing.cpp
    DEPS tessavox_player tessavox_ws_test_server GTest::gtest)

  # Against the scripted server and the trial server, with no sound system
  # answering (the player's own output then plays into the null backend).
  tessavox_test(player_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/player_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/reconnect_test.cpp
    DEPS tessavox_player_testing tessavox_trial_server_lib tessavox_sound_testbeds
    LABELS concurrency
    TIMEOUT 300)

  # Real sound through a private PulseAudio: the capture needs the machine
  # to itself.
  tessavox_test(player_sound_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/player_sound_test.cpp
    DEPS tessavox_player_testing tessavox_trial_server_lib tessavox_output_testing
    TIMEOUT 300)
  set_tests_properties(player_sound_test PROPERTIES RUN_SERIAL TRUE RESOURCE_LOCK tessavox_sound)

  # Release and asan: a hundred losses and reconnections.
  tessavox_test(player_soak_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/player_soak_test.cpp
    DEPS tessavox_player_testing tessavox_trial_server_lib
    LABELS soak
    TIMEOUT 300)
endif()
