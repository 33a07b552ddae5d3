# The tree's settings for its scripts (the window tests, the demo, the benchmarks): one JSON file,
# generated/settings.json, read through tests/net/settings.mjs. Nothing else reads the CMake cache
# or a generated header.
set(_shell "")
set(_testnet_shell "")
set(_extension_dir "")
if(TARGET varn-qelo-desktop)
  set(_shell "$<TARGET_FILE:varn-qelo-desktop>")
endif()
if(TARGET varn-qelo-desktop-testnet)
  set(_testnet_shell "$<TARGET_FILE:varn-qelo-desktop-testnet>")
endif()
if(TARGET varn-web-extension)
  set(_extension_dir "$<TARGET_FILE_DIR:varn-web-extension>")
endif()
if(VARN_TEST_NETWORK)
  set(_test_network true)
  set(_testnet_dir "${VARN_TESTNET_DIR}")
else()
  set(_test_network false)
  set(_testnet_dir "")
endif()
math(EXPR _control_port "${VARN_TEST_PROXY_PORT} + 1")
string(REPLACE "\\" "\\\\" _endpoint_json "${VARN_AGENT_ENDPOINT}")
file(GENERATE OUTPUT ${VARN_GENERATED_DIR}/settings.json CONTENT "{
  \"channel\": \"${VARN_CHANNEL}\",
  \"version\": \"${PROJECT_VERSION}\",
  \"productName\": \"${VARN_PRODUCT_NAME}\",
  \"windowTitle\": \"${VARN_WINDOW_TITLE}\",
  \"identifier\": \"${VARN_IDENTIFIER}\",
  \"qeloHost\": \"${VARN_QELO_HOST}\",
  \"qeloDevHost\": \"${VARN_QELO_DEV_HOST}\",
  \"signinHosts\": [\"${VARN_SIGNIN_HOST_MAIN}\", \"${VARN_SIGNIN_HOST_ONLINE}\"],
  \"agentEndpoint\": \"${_endpoint_json}\",
  \"testNetwork\": ${_test_network},
  \"proxyPort\": ${VARN_TEST_PROXY_PORT},
  \"controlPort\": ${_control_port},
  \"buildDir\": \"${CMAKE_BINARY_DIR}\",
  \"binDir\": \"${CMAKE_RUNTIME_OUTPUT_DIRECTORY}\",
  \"shell\": \"${_shell}\",
  \"testShell\": \"${_testnet_shell}\",
  \"extensionDir\": \"${_extension_dir}\",
  \"testnetDir\": \"${_testnet_dir}\",
  \"pageScript\": \"${VARN_GENERATED_DIR}/page_script.js\"
}
")
