# Run by the uninstall target: cmake -DFILES=<record> -DFOLDERS=<record> -P this.
if(NOT EXISTS "${FILES}")
  message(FATAL_ERROR "nothing to uninstall: ${FILES} is missing (cmake --install writes it)")
endif()
file(STRINGS "${FILES}" files)
foreach(f ${files})
  if(IS_SYMLINK "${f}" OR EXISTS "${f}")
    message(STATUS "Removing ${f}")
    file(REMOVE "${f}")
  endif()
endforeach()

# Deepest first (a folder sorts after its parent), so a folder's emptied
# subfolders are gone when its turn comes; one that still holds anything
# (someone else's file) stays.
if(EXISTS "${FOLDERS}")
  file(STRINGS "${FOLDERS}" folders)
  list(SORT folders ORDER DESCENDING)
  foreach(d ${folders})
    if(IS_DIRECTORY "${d}" AND NOT IS_SYMLINK "${d}")
      file(GLOB entries LIST_DIRECTORIES true "${d}/*" "${d}/.*")
      if(NOT entries)
        message(STATUS "Removing ${d}/")
        file(REMOVE_RECURSE "${d}")
      endif()
    endif()
  endforeach()
endif()
file(REMOVE "${FILES}" "${FOLDERS}")
