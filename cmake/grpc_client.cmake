# quorlix.grpc_client builds and uploads its record batches with Arrow C++ and Arrow Flight C++,
# taken from the installed pyarrow wheel (headers and shared libraries ship with it), and encodes
# JPEG images with libjpeg-turbo's TurboJPEG API.

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import pyarrow; print(pyarrow.get_include()); print(pyarrow.get_library_dirs()[0]); print(pyarrow.__version__)"
  OUTPUT_VARIABLE _pyarrow_info
  ERROR_VARIABLE _pyarrow_error
  RESULT_VARIABLE _pyarrow_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pyarrow_result EQUAL 0)
  message(FATAL_ERROR "quorlix.grpc_client needs pyarrow installed in the build's Python "
                      "(${Python_EXECUTABLE}): with build isolation pip installs it from the build "
                      "requirements; without, install requirements.txt first.\n${_pyarrow_error}")
endif()
string(REPLACE "\n" ";" _pyarrow_info "${_pyarrow_info}")
list(GET _pyarrow_info 0 PYARROW_INCLUDE_DIR)
list(GET _pyarrow_info 1 PYARROW_LIBRARY_DIR)
list(GET _pyarrow_info 2 PYARROW_VERSION)

# The wheel ships libarrow.so.<N>, libarrow_flight.so.<N> and libarrow_python.so.<N> (no
# unversioned development links): link them by their full paths.
function(_quorlix_pyarrow_library var name)
  file(GLOB _candidates "${PYARROW_LIBRARY_DIR}/lib${name}.so.*")
  set(_found "")
  foreach(_candidate IN LISTS _candidates)
    # lib<name>.so.<N>, not lib<name>.so.<N>.<minor>.<patch>
    if(_candidate MATCHES "/lib${name}\\.so\\.[0-9]+$")
      set(_found "${_candidate}")
    endif()
  endforeach()
  if(NOT _found)
    message(FATAL_ERROR "lib${name}.so.<N> not found in ${PYARROW_LIBRARY_DIR} (pyarrow ${PYARROW_VERSION})")
  endif()
  set(${var} "${_found}" PARENT_SCOPE)
endfunction()
_quorlix_pyarrow_library(ARROW_LIBRARY arrow)
_quorlix_pyarrow_library(ARROW_FLIGHT_LIBRARY arrow_flight)
_quorlix_pyarrow_library(ARROW_PYTHON_LIBRARY arrow_python)
message(STATUS "quorlix.grpc_client: Arrow C++ from pyarrow ${PYARROW_VERSION} in ${PYARROW_LIBRARY_DIR}")

find_package(PkgConfig REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)

target_include_directories(quorlix_grpc_client SYSTEM PRIVATE "${PYARROW_INCLUDE_DIR}")
target_link_libraries(quorlix_grpc_client PRIVATE
  "${ARROW_PYTHON_LIBRARY}" "${ARROW_FLIGHT_LIBRARY}" "${ARROW_LIBRARY}" PkgConfig::TURBOJPEG)
# The installed module lives in site-packages/quorlix next to site-packages/pyarrow, whose Arrow
# libraries it loads: the runtime pyarrow's, never those of the pyarrow the build used (with
# build isolation that one is in a temporary environment that is gone after the build). Only the
# module in the build tree, run from there, finds the build's pyarrow by its absolute directory.
set_target_properties(quorlix_grpc_client PROPERTIES
  BUILD_RPATH "${PYARROW_LIBRARY_DIR}"
  INSTALL_RPATH "$ORIGIN/../pyarrow")
