# The card library stand-in is loaded by its plain name through the test program's RPATH (not
# RUNPATH: under the address sanitizer dlopen runs from its runtime library); its
# control helpers are shared with the card binding's tests.
add_dependencies(${target} cmmsdk)
set_target_properties(${target} PROPERTIES BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
target_link_options(${target} PRIVATE -Wl,--disable-new-dtags)
target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/motion/sim_card.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/motion)
