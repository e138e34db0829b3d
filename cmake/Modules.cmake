# The source tree is the list of modules: `<package>/<name>.cpp` is the module `<name>`, and so is a
# folder `<package>/<name>/` that holds a `module.cpp`. Packages are built into `<build>/lib`.

set(CORVANE_LIB ${PROJECT_BINARY_DIR}/lib)

# A static library of everything under src/<name>.
function(corvane_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS src/${name}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

function(corvane_module package name)
  string(REPLACE "/" "." target ${package}/${name})
  nanobind_add_module(${target} NB_STATIC NB_SUPPRESS_WARNINGS NOMINSIZE NOSTRIP ${ARGN})
  target_link_libraries(${target} PRIVATE support)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
                                             LIBRARY_OUTPUT_DIRECTORY ${CORVANE_LIB}/${package})
  install(TARGETS ${target} LIBRARY DESTINATION ${package})
  set_property(GLOBAL APPEND PROPERTY corvane_module_files
               ${CORVANE_LIB}/${package}/${name}${NB_SUFFIX})
endfunction()

# Every module in and below `folder`, which holds the package `package` ("" for the top level).
function(corvane_modules folder package)
  file(GLOB entries CONFIGURE_DEPENDS ${folder}/*)
  if(package AND entries)
    file(CONFIGURE OUTPUT ${CORVANE_LIB}/${package}/__init__.py CONTENT "")
    install(FILES ${CORVANE_LIB}/${package}/__init__.py DESTINATION ${package})
  endif()
  foreach(entry IN LISTS entries)
    cmake_path(GET entry STEM name)
    if(entry MATCHES "\\.cpp$")
      corvane_module(${package} ${name} ${entry})
    elseif(EXISTS ${entry}/module.cpp)
      file(GLOB sources CONFIGURE_DEPENDS ${entry}/*.cpp)
      corvane_module(${package} ${name} ${sources})
    elseif(IS_DIRECTORY ${entry})
      cmake_path(APPEND package ${name} OUTPUT_VARIABLE subpackage)
      corvane_modules(${entry} ${subpackage})
    endif()
  endforeach()
endfunction()

# Discovery loads whatever lies in an "impl" folder, even a module whose source is long gone.
function(corvane_remove_stale_modules)
  file(GLOB_RECURSE stale ${CORVANE_LIB}/*.so)
  get_property(current GLOBAL PROPERTY corvane_module_files)
  list(REMOVE_ITEM stale ${current})
  if(stale)
    file(REMOVE ${stale})
  endif()
endfunction()
