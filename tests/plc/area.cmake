# The PLC tests run the stand-in in-process as their peer.
target_link_libraries(${target} PRIVATE plc_sim)
