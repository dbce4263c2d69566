# Runs lomhost against the package and checks what it prints.
# Usage: cmake -DLOMHOST=<lomhost> -DPLUGIN=<libFennick.so> -DFILE_VERSION=<x.y.z.w>
#              -DMODE=api-doc|list|sysvars|missing-plugin -P LomhostCli.cmake
cmake_minimum_required(VERSION 3.25)
function(run)
  execute_process(COMMAND ${LOMHOST} ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(rc "${rc}" PARENT_SCOPE)
endfunction()

function(expect_text text)
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "lomhost output lacks '${text}':\n${out}\nstderr:\n${err}")
  endif()
endfunction()

if(MODE STREQUAL "api-doc")
  run(--plugin ${PLUGIN} --api-doc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lomhost --api-doc failed (${rc}):\n${err}")
  endif()
  set(functions
      lomdiag_can_create lomdiag_can_delete lomdiag_can_delete_all lomdiag_set_p2_timeout
      lomdiag_set_p2_extended lomdiag_set_s3_servertime lomdiag_set_s3_clienttime
      lomtp_can_send_functional lomtp_can_send_request lomtp_can_request_and_get_response
      lomtp_can_request_and_get_response_functional lomdiag_can_session_control
      lomdiag_can_communication_control lomdiag_can_routine_control
      lomdiag_can_security_access_request_seed lomdiag_can_security_access_send_key
      lomdiag_can_request_download lomdiag_can_request_upload lomdiag_can_transfer_data
      lomdiag_can_request_transfer_exit lomdiag_can_write_data_by_identifier
      lomdiag_can_read_data_by_identifier lomdiag_set_is_valid lomdiag_set_fdmode)
  foreach(f IN LISTS functions)
    expect_text("\n## ${f}\n")
    expect_text("Fennick.${f}(")
  endforeach()
  string(REGEX MATCHALL "\n## " sections "${out}")
  list(LENGTH sections count)
  if(NOT count EQUAL 24)
    message(FATAL_ERROR "expected 24 function sections, found ${count}:\n${out}")
  endif()
  expect_text("| 0 | pDiagModuleIndex | ps32 | yes | int pointer to save the uds module")
  expect_text("```c\nint udsHandle = -1;\n")
elseif(MODE STREQUAL "list")
  run(--plugin ${PLUGIN} --list)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lomhost --list failed (${rc}):\n${err}")
  endif()
  expect_text("Name:         Diagnostics")
  expect_text("File version: ${FILE_VERSION}")
  foreach(short Diagnostic DiagnosticDB "DTC Analysis" "Action Panel")
    expect_text("(registered as \"${short}\")")
  endforeach()
  expect_text("Script functions: 24")
elseif(MODE STREQUAL "sysvars")
  run(--plugin ${PLUGIN} --sysvars)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lomhost --sysvars failed (${rc}):\n${err}")
  endif()
  expect_text("no system variables")
elseif(MODE STREQUAL "missing-plugin")
  run(--plugin ${PLUGIN}.missing)
  if(rc EQUAL 0)
    message(FATAL_ERROR "lomhost accepted a missing plug-in:\n${out}")
  endif()
  string(FIND "${err}" "cannot load plug-in '${PLUGIN}.missing'" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "lomhost gave no clear message for a missing plug-in:\n${err}")
  endif()
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
