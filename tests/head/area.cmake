# The nozzle and head tests drive the card library stand-in, loaded by its plain name through
# the test program's rpath, with its control helpers, and the motion layer's wiring of air,
# door and servo alarms.
kestrane_test_use_cmm_card(${target})
target_compile_definitions(${target} PRIVATE HEAD_WIRING_MOTION="${CMAKE_SOURCE_DIR}/sim/cmm/wiring-motion.json")
# A German catalogue of the guard texts, which the tests copy into the machine's home.
set(_head_mo ${CMAKE_CURRENT_BINARY_DIR}/${area}/catalogue/qubel.mo)
add_custom_command(OUTPUT ${_head_mo}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${area}/catalogue
  COMMAND ${MSGFMT_PROGRAM} --check -o ${_head_mo} ${dir}/data/qubel.po
  DEPENDS ${dir}/data/qubel.po
  COMMENT "Compiling the head test message catalogue")
add_custom_target(${target}_catalogue DEPENDS ${_head_mo})
add_dependencies(${target} ${target}_catalogue)
target_compile_definitions(${target} PRIVATE HEAD_CATALOGUE="${_head_mo}")
