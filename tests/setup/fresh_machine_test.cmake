# Configures the project as on a machine without the ndx tool's libraries
# (CLI11 and nlohmann-json hidden from find_package): the default configure
# must succeed without the tool and say so in one line naming both; asking
# for the tool (NDX_TOOL=ON) must stop with an error.
#   cmake -DSOURCE=<project> -DWORK=<folder> -DGENERATOR=<g> -DCC=<c> -DCXX=<c++> -P fresh_machine_test.cmake
set(hide -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
  -DNDX_TESTS=OFF -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -G "${GENERATOR}")
file(REMOVE_RECURSE "${WORK}")

execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}/auto" ${hide}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "[^\n]*ndx tool[^\n]*" said "${out}${err}")
list(LENGTH said lines)
if(NOT rc EQUAL 0 OR NOT lines EQUAL 1 OR NOT said MATCHES "not built: CLI11 and nlohmann-json missing.*libcli11-dev nlohmann-json3-dev")
  message(FATAL_ERROR "default configure: exit ${rc}, said '${said}'\n${out}${err}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}/on" ${hide} -DNDX_TOOL=ON
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "The ndx tool needs CLI11 and nlohmann-json")
  message(FATAL_ERROR "NDX_TOOL=ON: exit ${rc}, '${err}'")
endif()
file(REMOVE_RECURSE "${WORK}")
