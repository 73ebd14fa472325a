# The boot starts the API server and chooses the camera back end: the server's test clients and
# the camera library stand-ins, found by their plain names through the program's rpath.
target_link_libraries(${target} PRIVATE test_api_clients)
kestrane_test_use_camera_libraries(${target})
# The machine's bring-up and tear-down on the card library stand-in (or the built-in simulated
# card) with its control helpers and the head fixture's wiring, the PLC stand-in in-process.
kestrane_test_use_cmm_card(${target})
target_compile_definitions(${target} PRIVATE HEAD_WIRING_MOTION="${CMAKE_SOURCE_DIR}/sim/cmm/wiring-motion.json")
target_link_libraries(${target} PRIVATE plc_sim)
# The one-second tick polls the UPS page of the peers' stand-in.
target_link_libraries(${target} PRIVATE peer_sim)
# The add-on's start and stop run the add-on stand-in, found by its path.
add_dependencies(${target} kestrane-addon-sim)
target_compile_definitions(${target} PRIVATE ADDON_SIM_PROGRAM="$<TARGET_FILE:kestrane-addon-sim>")
