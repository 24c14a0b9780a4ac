# Installs the build into a fresh prefix, then builds the README's example against the
# installed package with find_package(qv), and checks that the README shows that example.
# Arguments: -DBIN=<build dir> -DSRC=<source dir> -DWORK=<scratch dir>
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BIN}" --prefix "${WORK}/prefix"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f include/qv/mail/qvSmtp.h include/qv/http/qvHttpProxy.h include/qv/platform/qvObject.h bin/qvmail)
  if(NOT EXISTS "${WORK}/prefix/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" "-DFILES=${WORK}/prefix/bin/qvmail" -P "${CMAKE_CURRENT_LIST_DIR}/runpath_check.cmake"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed program's run path:\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SRC}/examples" -B "${WORK}/example" -G Ninja
                        "-DCMAKE_PREFIX_PATH=${WORK}/prefix"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the example failed:\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}/example" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the example failed:\n${out}")
endif()
file(READ "${SRC}/examples/send_through_proxy.cpp" example)
file(READ "${SRC}/README.md" readme)
string(FIND "${readme}" "${example}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show examples/send_through_proxy.cpp as it stands")
endif()
message(STATUS "installed package and README example: ok")
