# varn_add_window_tests(<prefix> <script> <timeout> [ENVIRONMENT <var=value>...]): one window test
# (`node --test <script>`, label gui) per shell build: this tree's, named by its channel, and,
# when VARN_PROD_BUILD_DIR names the production tree, that one too. The test finds its tree in
# VARN_SHELL_BUILD_DIR. Every window test takes the fixed proxy port and agent endpoint, so they
# hold the testnet lock.
function(varn_add_window_tests prefix script timeout)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "ENVIRONMENT")
  find_program(VARN_NODE node REQUIRED)
  set(builds "${VARN_CHANNEL}=${CMAKE_BINARY_DIR}")
  if(VARN_PROD_BUILD_DIR AND NOT VARN_CHANNEL STREQUAL "prod")
    list(APPEND builds "prod=${VARN_PROD_BUILD_DIR}")
  endif()
  foreach(entry IN LISTS builds)
    string(REGEX REPLACE "=.*" "" channel "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" dir "${entry}")
    set(environment "VARN_SHELL_BUILD_DIR=${dir}" ${arg_ENVIRONMENT})
    add_test(NAME ${prefix}_${channel} COMMAND ${VARN_NODE} --test ${script})
    set_tests_properties(${prefix}_${channel} PROPERTIES
      LABELS gui
      TIMEOUT ${timeout}
      RESOURCE_LOCK testnet
      REQUIRED_FILES ${dir}/bin/varn-qelo-desktop
      ENVIRONMENT "${environment}")
  endforeach()
endfunction()
