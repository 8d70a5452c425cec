# The command-line application's pieces that live beside main.cpp.
tessavox_library(tessavox_app_options
  SOURCES ${PROJECT_SOURCE_DIR}/app_options.cpp
  DEPS tessavox_base)

tessavox_test(app_options_test
  SOURCES ${PROJECT_SOURCE_DIR}/app_options_test.cpp
  DEPS tessavox_app_options tessavox_config)
