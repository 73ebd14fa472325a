# The clamp tests drive the card library stand-in, with its control helpers.
kestrane_test_use_cmm_card(${target})
