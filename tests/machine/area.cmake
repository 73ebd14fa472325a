# The machine tests build whole machines on the card library stand-in (or the built-in simulated
# card), loaded by its plain name through the test program's rpath, with its control helpers and
# the shared head fixture, which reads the motion layer's wiring.
kestrane_test_use_cmm_card(${target})
target_compile_definitions(${target} PRIVATE HEAD_WIRING_MOTION="${CMAKE_SOURCE_DIR}/sim/cmm/wiring-motion.json")
# The relay-mode PLC stand-in, in-process, as the tq03's peer.
target_link_libraries(${target} PRIVATE plc_sim)
# The matching service of the peers' stand-in, in-process, for the chip-in-slot check.
target_link_libraries(${target} PRIVATE peer_sim)
# The camera library stand-ins, loaded by their plain names, for the machines with "usb" cameras.
kestrane_test_use_camera_libraries(${target})
