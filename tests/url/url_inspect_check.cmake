# Runs url-inspect as a real process on an input file (with an optional base URL) and compares its
# standard output with the expected lines. Both files are templates: the build's hosts are filled in.
# Arguments: TOOL, INPUT, EXPECTED, WORK_DIR, QELO_HOST, QELO_DEV_HOST, SIGNIN_ONLINE, optional BASE.
foreach(_file INPUT EXPECTED)
  file(READ ${${_file}} _text)
  string(CONFIGURE "${_text}" _text @ONLY)
  get_filename_component(_name ${${_file}} NAME)
  file(WRITE ${WORK_DIR}/${_name} "${_text}")
  set(${_file}_FILLED ${WORK_DIR}/${_name})
endforeach()
if(DEFINED BASE)
  string(CONFIGURE "${BASE}" BASE @ONLY)
  set(_args ${BASE})
endif()
execute_process(COMMAND ${TOOL} ${_args}
  INPUT_FILE ${INPUT_FILLED}
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "url-inspect exited with ${_rc}: ${_err}")
endif()
file(READ ${EXPECTED_FILLED} _expected)
if(NOT _out STREQUAL _expected)
  message(FATAL_ERROR "url-inspect output differs.\n--- expected\n${_expected}\n--- actual\n${_out}")
endif()
