# The boot starts the API server and chooses the camera back end: the server's test clients and
# the camera library stand-ins, found by their plain names through the program's rpath.
target_link_libraries(${target} PRIVATE test_api_clients)
kestrane_test_use_camera_libraries(${target})
