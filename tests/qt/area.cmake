# The qt library's application objects, run in process on the offscreen platform.
find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
target_link_libraries(${target} PRIVATE kestrane_qt Qt5::Test)
# Qt keeps some of its allocations until the process ends.
set(KESTRANE_TEST_EXTRA_PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/.ci/lsan.supp")
