# The nozzle and head tests drive the card library stand-in, loaded by its plain name through
# the test program's rpath; its control helpers are shared with the card binding's tests.
kestrane_use_cmm_card(${target})
target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/motion/sim_card.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/motion)
