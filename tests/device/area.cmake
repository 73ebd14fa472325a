# The clamp tests drive the card library stand-in, with its control helpers.
kestrane_test_use_cmm_card(${target})
# The client talks to the device application of the peers' stand-in, run in-process.
target_link_libraries(${target} PRIVATE peer_sim)
