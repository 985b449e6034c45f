# `cmake --build build --target uninstall` undoes `cmake --install`: it
# removes the files installed, then the folders those installs created that
# are empty now. A folder that was there before (the prefix's bin/ or
# share/man/) stays, empty or not: the prefix is left as it was found.
#
# CMake's own install_manifest.txt does not serve: it is rewritten by every
# install, a staged one too (cpack installs into a staging folder and lists
# the files by their final paths, /usr/bin/...). So two install rules keep a
# record of their own, for installs into the prefix itself only: the first
# rule of all (this file is included before any other) notes which of the
# folders the install writes into are missing; the last one
# (zv_finish_install_record, called after every other rule) adds those
# folders and every installed file to the record.
include(GNUInstallDirs)

# Every folder an install rule of this project writes into, relative to the
# prefix; the icon theme's come from its tree in the sources.
set(zv_install_folders ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DATADIR}/applications
  ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DATADIR}/doc/zelvanor-launcher)
set(zv_icons ${PROJECT_SOURCE_DIR}/launcher/resources/icons)
file(GLOB_RECURSE zv_icon_entries LIST_DIRECTORIES true RELATIVE ${zv_icons} ${zv_icons}/hicolor/*)
foreach(entry ${zv_icon_entries})
  if(IS_DIRECTORY ${zv_icons}/${entry})
    list(APPEND zv_install_folders ${CMAKE_INSTALL_DATADIR}/icons/${entry})
  endif()
endforeach()

set(ZV_INSTALL_RECORD_FILES ${CMAKE_BINARY_DIR}/uninstall_files.txt)
set(ZV_INSTALL_RECORD_FOLDERS ${CMAKE_BINARY_DIR}/uninstall_folders.txt)

install(CODE "
  set(zv_created_folders \"\")
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    foreach(rel ${zv_install_folders})
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${rel}\")
      # The folder and each missing parent, the prefix itself included.
      while(NOT EXISTS \"\${dir}\" AND NOT dir STREQUAL \"/\" AND NOT dir STREQUAL \"\")
        list(APPEND zv_created_folders \"\${dir}\")
        get_filename_component(dir \"\${dir}\" DIRECTORY)
      endwhile()
    endforeach()
  endif()
")

function(zv_finish_install_record)
  install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
      foreach(pair \"${ZV_INSTALL_RECORD_FILES};CMAKE_INSTALL_MANIFEST_FILES\"
                   \"${ZV_INSTALL_RECORD_FOLDERS};zv_created_folders\")
        list(GET pair 0 record)
        list(GET pair 1 variable)
        set(lines \"\")
        if(EXISTS \"\${record}\")
          file(STRINGS \"\${record}\" lines)
        endif()
        list(APPEND lines \${\${variable}})
        list(REMOVE_DUPLICATES lines)
        list(JOIN lines \"\\n\" text)
        file(WRITE \"\${record}\" \"\${text}\\n\")
      endforeach()
    endif()
  ")
endfunction()

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DFILES=${ZV_INSTALL_RECORD_FILES} -DFOLDERS=${ZV_INSTALL_RECORD_FOLDERS}
    -P ${PROJECT_SOURCE_DIR}/cmake/uninstall_run.cmake
  COMMENT "Removing what cmake --install installed"
  VERBATIM)
