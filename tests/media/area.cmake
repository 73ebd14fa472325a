# The feeders and the automatic tray drive the card library stand-in, read through its call
# journal; the remote feeder talks to the peers' stand-in (no matching service), run in-process.
kestrane_test_use_cmm_card(${target})
target_link_libraries(${target} PRIVATE peer_sim_base)
