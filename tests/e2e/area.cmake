# The end-to-end tests run the server with the whole route map on a whole machine, as the API
# tests do: the shared test clients, the card library stand-in with its helpers and the shared
# head fixture, the peers' and the PLC stand-ins and the camera library stand-ins.
target_link_libraries(${target} PRIVATE test_api_clients)
kestrane_test_use_cmm_card(${target})
target_compile_definitions(${target} PRIVATE HEAD_WIRING_MOTION="${CMAKE_SOURCE_DIR}/sim/cmm/wiring-motion.json")
target_link_libraries(${target} PRIVATE plc_sim peer_sim)
kestrane_test_use_camera_libraries(${target})
# The program's own end-to-end tests run it through the launcher, from this build.
if(TARGET tqany)
  add_dependencies(${target} tqany kestrane-plc-sim kestrane-peer-sim kestrane-world)
  target_compile_definitions(${target} PRIVATE
    KESTRANE_BUILD_DIR="${CMAKE_BINARY_DIR}" KESTRANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
# The device application's stand-in is also run as its own program, a child of the test.
add_dependencies(${target} kestrane-peer-sim)
target_compile_definitions(${target} PRIVATE PEER_SIM_PROGRAM="$<TARGET_FILE:kestrane-peer-sim>")
# The root window's picture is read back through the image library's codecs, which the program
# itself no longer links.
target_link_libraries(${target} PRIVATE opencv_imgcodecs)
