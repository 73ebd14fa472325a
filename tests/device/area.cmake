# The client talks to the device application of the peers' stand-in (no matching service), run
# in-process; the clamp tests drive the card library stand-in, with its control helpers.
target_link_libraries(${target} PRIVATE peer_sim_base)
kestrane_test_use_cmm_card(${target})
