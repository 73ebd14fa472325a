# The camera library stand-ins are loaded by their plain names through the test program's rpath.
kestrane_test_use_camera_libraries(${target})
# The peers' stand-in runs in-process; its program is started as a child.
target_link_libraries(${target} PRIVATE peer_sim)
add_dependencies(${target} kestrane-peer-sim)
target_compile_definitions(${target} PRIVATE PEER_SIM_PROGRAM="$<TARGET_FILE:kestrane-peer-sim>")
# The stand-ins' bounded call journal is tested on its own too.
target_link_libraries(${target} PRIVATE sim_call_journal)
# The world's tool is run as a child.
add_dependencies(${target} kestrane-world)
target_compile_definitions(${target} PRIVATE WORLD_PROGRAM="$<TARGET_FILE:kestrane-world>")
