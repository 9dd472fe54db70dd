# Builds TARGET in BUILD_DIR and passes only if that fails because HEADER cannot be found: the library
# the target links does not export it.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} built although it includes ${HEADER} without linking the library that owns it")
endif()
string(FIND "${output}" "${HEADER}: No such file or directory" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TARGET} failed to build, but not because ${HEADER} was refused:\n${output}")
endif()
message(STATUS "${TARGET} refused ${HEADER}, as it should")
