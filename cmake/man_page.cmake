# Manual pages. A command-line program's page is made by help2man from its
# own --help at build time, so the page lists exactly the options it has.
# help2man runs the program through a wrapper of the same name that gives it
# an empty environment, no home folder and a server nobody answers on: making
# the page never touches the network or a game folder, whatever the program
# does with --help.
include(GNUInstallDirs)
find_program(ZV_HELP2MAN help2man)

function(zv_help2man_page target description)
  if(NOT ZV_HELP2MAN)
    message(FATAL_ERROR "help2man is needed for the manual page of ${target} (Debian package help2man)")
  endif()
  set(wrapper ${CMAKE_BINARY_DIR}/man-run/${target})
  file(GENERATE OUTPUT ${wrapper}
    CONTENT "#!/bin/sh\nexec env -i PATH=/usr/bin:/bin HOME=/nonexistent ZV_SERVER=http://127.0.0.1:9 LC_ALL=C.UTF-8 '$<TARGET_FILE:${target}>' \"$@\" </dev/null\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(page ${CMAKE_BINARY_DIR}/man/${target}.1)
  # The version comes from the project: a program may use --version for
  # something else (the publisher's build identifier).
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${ZV_HELP2MAN} --no-info
      --version-string=${PROJECT_VERSION} --name=${description} --output=${page} ${wrapper}
    DEPENDS ${target} ${wrapper}
    COMMENT "Manual page of ${target}"
    VERBATIM)
  zv_gzip(${page} ${page}.gz ${target}-man)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# zv_gzip(IN OUT TARGET): OUT is IN compressed as Debian ships manual pages
# and changelogs (gzip -9, no name or time stamp inside, so the bytes depend
# on IN alone), made by TARGET, part of every build.
function(zv_gzip in out target)
  find_program(ZV_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${out}
    COMMAND ${ZV_GZIP} -9 -n -c ${in} > ${out}
    DEPENDS ${in}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()

# A page written by hand (`page`, in the sources) is installed compressed too.
function(zv_written_page page)
  get_filename_component(name ${page} NAME)
  zv_gzip(${page} ${CMAKE_BINARY_DIR}/man/${name}.gz ${name}-man)
  install(FILES ${CMAKE_BINARY_DIR}/man/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
