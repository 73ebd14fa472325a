# The camera library stand-ins and the card library stand-in are loaded by their plain names
# through the test program's rpath; their control helpers come with them.
kestrane_test_use_camera_libraries(${target})
kestrane_test_use_cmm_card(${target})
# The remote matching client and the vision queue talk to the peers' stand-in, in-process.
target_link_libraries(${target} PRIVATE peer_sim)

# The web camera through the image library's video input, as in the program, is a program of its
# own, with the video capture's loader, which loads the video input's module (some two hundred
# shared libraries) when a test opens a web camera. Its tests are labelled with the folder's.
set(_video_source ${dir}/webcam_test.cpp)
get_target_property(_vision_sources ${target} SOURCES)
list(REMOVE_ITEM _vision_sources ${_video_source})
set_property(TARGET ${target} PROPERTY SOURCES ${_vision_sources})
add_executable(${target}_video ${_video_source})
target_link_libraries(${target}_video PRIVATE machine_vision_video test_support GTest::gtest_main)
kestrane_build_fast(${target}_video program ON)
gtest_discover_tests(${target}_video
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS ${area}
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${area})
