# Test network certificates, made once per build tree at configure time with the openssl tool:
# a test certificate authority and one server certificate, signed by it, for every host that the
# tests and the demo serve. The shell of a test build trusts this authority; nothing else does.
find_program(VARN_OPENSSL openssl REQUIRED)
set(VARN_TESTNET_DIR ${CMAKE_BINARY_DIR}/testnet CACHE INTERNAL "")
set(_dir ${VARN_TESTNET_DIR})
if(NOT EXISTS ${_dir}/server.pem)
  file(MAKE_DIRECTORY ${_dir})
  file(WRITE ${_dir}/server.ext
    "basicConstraints=CA:FALSE\n"
    "keyUsage=digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=DNS:${VARN_QELO_HOST},DNS:${VARN_QELO_DEV_HOST},DNS:${VARN_SIGNIN_HOST_MAIN},DNS:${VARN_SIGNIN_HOST_ONLINE},"
    "DNS:*.${VARN_QELO_HOST},DNS:*.${VARN_QELO_DEV_HOST},DNS:other.example,DNS:*.other.example,DNS:frame.example,DNS:localhost,IP:127.0.0.1\n")
  set(_steps
    "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 -subj /CN=VARN-QELO-Test-CA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.pem"
    "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=varn-qelo-test-server -keyout server.key -out server.csr"
    "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -extfile server.ext -out server.pem")
  foreach(_step IN LISTS _steps)
    separate_arguments(_args UNIX_COMMAND "${_step}")
    execute_process(COMMAND ${VARN_OPENSSL} ${_args} WORKING_DIRECTORY ${_dir}
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      file(REMOVE ${_dir}/server.pem)
      message(FATAL_ERROR "openssl ${_step} failed: ${_err}")
    endif()
  endforeach()
endif()
