# The German test catalogue, compiled into a home folder of its own for the locale tests.
kestrane_test_catalogue(${target} ${dir}
  ${CMAKE_CURRENT_BINARY_DIR}/${area}/i18n-home/translations/de/LC_MESSAGES/qubel.mo)
