# The camera library stand-ins and the card library stand-in are loaded by their plain names
# through the test program's rpath; their control helpers come with them.
kestrane_test_use_camera_libraries(${target})
kestrane_test_use_cmm_card(${target})
# The remote matching client and the vision queue talk to the peers' stand-in, in-process.
target_link_libraries(${target} PRIVATE peer_sim)
# Web cameras open through the image library's video input, as in the program.
target_link_libraries(${target} PRIVATE machine_vision_video)
