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
