# The API tests talk to the server through the shared test clients. The JSON routes run on
# whole machines as the machine tests build them: the card library stand-in with its helpers
# and the shared head fixture, the device application and the matching service of the peers'
# stand-in, the relay-mode PLC stand-in and the camera library stand-ins.
target_link_libraries(${target} PRIVATE test_api_clients)
kestrane_test_use_cmm_card(${target})
target_compile_definitions(${target} PRIVATE HEAD_WIRING_MOTION="${CMAKE_SOURCE_DIR}/sim/cmm/wiring-motion.json")
target_link_libraries(${target} PRIVATE plc_sim peer_sim)
kestrane_test_use_camera_libraries(${target})
