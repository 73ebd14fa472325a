# The nozzle and head tests drive the card library stand-in, loaded by its plain name through
# the test program's rpath, with its control helpers, and the motion layer's wiring of air,
# door and servo alarms.
kestrane_test_use_cmm_card(${target})
# The stand-ins' world, which the card's height search stops in.
target_link_libraries(${target} PRIVATE sim_world)
target_compile_definitions(${target} PRIVATE HEAD_WIRING_MOTION="${CMAKE_SOURCE_DIR}/sim/cmm/wiring-motion.json")
# A German catalogue of the guard texts, which the tests copy into the machine's home.
set(_head_mo ${CMAKE_CURRENT_BINARY_DIR}/${area}/catalogue/qubel.mo)
kestrane_test_catalogue(${target} ${dir} ${_head_mo})
target_compile_definitions(${target} PRIVATE HEAD_CATALOGUE="${_head_mo}")
