# The qt library's application objects, run in process on the offscreen platform.
target_link_libraries(${target} PRIVATE kestrane_qt)
# Qt keeps some of its allocations until the process ends.
set(KESTRANE_TEST_EXTRA_PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/.ci/lsan.supp")
