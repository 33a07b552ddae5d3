# varn_add_window_tests(<prefix> <script> <timeout> [ENVIRONMENT <var=value>...]): the window test
# `node --test <script>` (label gui) of this tree's shell, named by the tree's channel. The test
# reads the tree's settings through tests/net/settings.mjs from VARN_BUILD_DIR. Every window test
# takes the fixed proxy port and agent endpoint, so they hold the testnet lock.
function(varn_add_window_tests prefix script timeout)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "ENVIRONMENT")
  find_program(VARN_NODE node REQUIRED)
  set(name ${prefix}_${VARN_CHANNEL})
  add_test(NAME ${name} COMMAND ${VARN_NODE} --test ${script})
  set_tests_properties(${name} PROPERTIES
    LABELS gui
    TIMEOUT ${timeout}
    RESOURCE_LOCK testnet
    ENVIRONMENT "VARN_BUILD_DIR=${CMAKE_BINARY_DIR};${arg_ENVIRONMENT}")
endfunction()
