# The client talks to the device application of the peers' stand-in, run in-process; the clamp
# tests drive the card library stand-in, with its control helpers.
target_link_libraries(${target} PRIVATE peer_sim)
kestrane_test_use_cmm_card(${target})
