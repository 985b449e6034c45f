# Build settings reach the code through one generated header, build_config.h:
# every zv_setting() becomes a cache entry and a string macro of that header,
# next to ZV_VERSION (the project version).
set(ZV_BUILD_CONFIG_NAMES "")

# zv_setting(NAME DEFAULT DOC): a string cache entry NAME, written to the
# header as #define NAME "<value>".
macro(zv_setting name default doc)
  set(${name} "${default}" CACHE STRING "${doc}")
  list(APPEND ZV_BUILD_CONFIG_NAMES ${name})
endmacro()

# Writes build_config.h into the build tree and defines zv_build_config, the
# interface target that puts it on a target's include path. Call once, after
# project() and every zv_setting().
function(zv_write_build_config)
  set(defines "#define ZV_VERSION \"${PROJECT_VERSION}\"\n")
  foreach(name ${ZV_BUILD_CONFIG_NAMES})
    set(value "${${name}}")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "\n" "\\n" value "${value}")
    string(APPEND defines "#define ${name} \"${value}\"\n")
  endforeach()
  set(ZV_BUILD_CONFIG_DEFINES "${defines}")
  set(dir ${CMAKE_BINARY_DIR}/generated)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_config.h.in ${dir}/build_config.h @ONLY)
  add_library(zv_build_config INTERFACE)
  target_include_directories(zv_build_config INTERFACE ${dir})
endfunction()
