# The playback engine: receiver, stream lifecycle, timed metadata, bursts,
# scheduler and advertised formats.
tessavox_library(tessavox_engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/formats.cpp
          ${CMAKE_CURRENT_LIST_DIR}/scheduler.cpp
          ${CMAKE_CURRENT_LIST_DIR}/receiver.cpp
          ${CMAKE_CURRENT_LIST_DIR}/receiver_stream.cpp
          ${CMAKE_CURRENT_LIST_DIR}/metadata.cpp
          ${CMAKE_CURRENT_LIST_DIR}/burst.cpp
  DEPS tessavox_base tessavox_task tessavox_protocol tessavox_sync tessavox_audio tessavox_decode)

if(BUILD_TESTING)
  tessavox_test(engine_formats_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/formats_test.cpp
    DEPS tessavox_engine)

  tessavox_test(engine_scheduler_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scheduler_test.cpp
    DEPS tessavox_engine
    LABELS concurrency)

  tessavox_test(engine_receiver_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_test.cpp
    DEPS tessavox_engine tessavox_ws_test_server tessavox_decode_testing
    LABELS concurrency
    TIMEOUT 600)
endif()
