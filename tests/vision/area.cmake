# The camera library stand-ins are loaded by their plain names through the test program's rpath.
kestrane_test_use_camera_libraries(${target})
