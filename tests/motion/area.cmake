# The card library stand-in is loaded by its plain name through the test program's rpath.
# DT_RPATH rather than RUNPATH: under the address sanitizer dlopen is called from its runtime
# library, and only an RPATH of the executable applies to lookups made on another object's behalf.
add_dependencies(${target} cmmsdk cmmsdk_missing_export)
set_target_properties(${target} PROPERTIES BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
target_link_options(${target} PRIVATE -Wl,--disable-new-dtags)
target_compile_definitions(${target} PRIVATE
  CMM_LIBRARY_DIR="${CMAKE_BINARY_DIR}/lib"
  CMM_MISSING_EXPORT_LIBRARY="${CMAKE_BINARY_DIR}/lib/cmmsdk-missing-export/libcmmsdk.so")
target_compile_definitions(${target} PRIVATE CMM_WIRING_MOTION="${CMAKE_SOURCE_DIR}/sim/cmm/wiring-motion.json")
