# The automatic tray drives the card library stand-in, loaded by its plain name through the
# test program's rpath, with its control helpers.
kestrane_test_use_cmm_card(${target})
