# Runs the OPC UA codec generators on the reference data in third_party/opcua-reference/.
#   cmake -DOUT_DIR=<dir> -P cmake/RegenerateOpcuaCodec.cmake
# writes structures.h, structures.cc and status_codes.inc into <dir>. The target regenerate_opcua_codec
# (src/opcua/CMakeLists.txt) points it at src/opcua/codec/; scripts/check-generated.sh at a temporary directory,
# to compare with the committed files.
cmake_minimum_required(VERSION 3.25)
if(NOT OUT_DIR)
  message(FATAL_ERROR "usage: cmake -DOUT_DIR=<dir> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(_ref "${_root}/third_party/opcua-reference")
set(_gen "${_root}/src/opcua/codec")
find_program(_python NAMES python3 REQUIRED)
file(MAKE_DIRECTORY "${OUT_DIR}")

execute_process(
  COMMAND "${_python}" "${_gen}/gen_structures.py" "${_ref}/Opc.Ua.Types.bsd" "${_ref}/NodeIds.csv" "${OUT_DIR}"
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "gen_structures.py failed: ${_result}")
endif()
execute_process(
  COMMAND "${_python}" "${_gen}/gen_status_codes.py" "${_ref}/StatusCode.csv" "${OUT_DIR}/status_codes.inc"
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "gen_status_codes.py failed: ${_result}")
endif()
