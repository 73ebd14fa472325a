# The client talks to the device application of the peers' stand-in, run in-process.
target_link_libraries(${target} PRIVATE peer_sim)
