# The qt library's application objects, run in process on the offscreen platform.
find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
target_link_libraries(${target} PRIVATE kestrane_qt Qt5::Test)
# The head page's test sends a head action over HTTP beside the page's jogs.
target_link_libraries(${target} PRIVATE test_api_clients)
# The CPK run's test builds a whole machine as the engine tests do: the card library stand-in with
# its helpers and the shared head fixture, the matching service of the peers' stand-in in-process,
# the relay PLC stand-in, and the camera library stand-ins.
kestrane_test_use_cmm_card(${target})
target_compile_definitions(${target} PRIVATE HEAD_WIRING_MOTION="${CMAKE_SOURCE_DIR}/sim/cmm/wiring-motion.json")
target_link_libraries(${target} PRIVATE peer_sim plc_sim)
kestrane_test_use_camera_libraries(${target})
# Qt keeps some of its allocations until the process ends.
set(KESTRANE_TEST_EXTRA_PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/.ci/lsan.supp")
