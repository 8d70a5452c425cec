# The command-line application's pieces that live beside main.cpp.
tessavox_library(tessavox_app_options
  SOURCES ${PROJECT_SOURCE_DIR}/app_options.cpp
  DEPS tessavox_base tessavox_output)

tessavox_test(app_options_test
  SOURCES ${PROJECT_SOURCE_DIR}/app_options_test.cpp
  DEPS tessavox_app_options tessavox_config)

# The device listing against the sound test beds; the bed is the argument.
add_executable(app_device_listing_test ${PROJECT_SOURCE_DIR}/app_device_listing_test.cpp)
target_include_directories(app_device_listing_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(app_device_listing_test PRIVATE tessavox_app_options tessavox_sound_testbeds
                      GTest::gtest)
tessavox_warnings(app_device_listing_test)
foreach(bed pulse none)
  add_test(NAME app_device_listing_${bed}_test COMMAND app_device_listing_test ${bed})
  set_tests_properties(app_device_listing_${bed}_test PROPERTIES RESOURCE_LOCK tessavox_sound
                       TIMEOUT 120)
endforeach()
