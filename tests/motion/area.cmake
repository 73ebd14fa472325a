# The card library stand-in is loaded by its plain name through the test program's rpath, and
# a variant that lacks one export from a folder of its own.
kestrane_test_use_cmm_card(${target})
add_dependencies(${target} cmmsdk_missing_export)
target_compile_definitions(${target} PRIVATE
  CMM_MISSING_EXPORT_LIBRARY="${CMAKE_BINARY_DIR}/lib/cmmsdk-missing-export/libcmmsdk.so"
  CMM_WIRING_MOTION="${CMAKE_SOURCE_DIR}/sim/cmm/wiring-motion.json")
# The card's tests read the stand-ins' world it moves.
target_link_libraries(${target} PRIVATE sim_world)
# The PLC tests run the stand-in in-process as their peer.
target_link_libraries(${target} PRIVATE plc_sim)
