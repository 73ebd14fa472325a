# The API tests talk to the server through the shared test clients.
target_link_libraries(${target} PRIVATE test_api_clients)
