# The German test catalogue, compiled into a home folder of its own for the locale tests.
set(_core_mo ${CMAKE_CURRENT_BINARY_DIR}/${area}/i18n-home/translations/de/LC_MESSAGES/qubel.mo)
add_custom_command(OUTPUT ${_core_mo}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${area}/i18n-home/translations/de/LC_MESSAGES
  COMMAND ${MSGFMT_PROGRAM} --check -o ${_core_mo} ${dir}/data/qubel.po
  DEPENDS ${dir}/data/qubel.po
  COMMENT "Compiling the test message catalogue")
add_custom_target(${target}_catalogue DEPENDS ${_core_mo})
add_dependencies(${target} ${target}_catalogue)
