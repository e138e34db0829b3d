# nanobind and Eigen both come as Python packages, so building needs no root.

find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)

function(ask_python result)
  execute_process(COMMAND ${Python_EXECUTABLE} -m ${ARGN} OUTPUT_VARIABLE answer
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${result} ${answer} PARENT_SCOPE)
endfunction()

ask_python(nanobind_ROOT nanobind --cmake_dir)
find_package(nanobind CONFIG REQUIRED)

ask_python(Eigen3_ROOT cmeel cmake)
find_package(Eigen3 3.4 CONFIG REQUIRED)
