# The hand-over tests drive the model variant's correction on a whole machine: the card library
# stand-in with its helpers and the shared head fixture, the device application of the peers'
# stand-in in-process, and the relay-mode PLC stand-in for the models that have it.
kestrane_test_use_cmm_card(${target})
target_compile_definitions(${target} PRIVATE HEAD_WIRING_MOTION="${CMAKE_SOURCE_DIR}/sim/cmm/wiring-motion.json")
target_link_libraries(${target} PRIVATE peer_sim plc_sim sim_world)
