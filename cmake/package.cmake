# The Debian package: `cpack -G DEB` in a build folder (or the `package`
# target) packs what `cmake --install` installs, under /usr: the three
# programs, the desktop entry, the icons, the manual pages and the
# package's own copyright and changelog. dpkg-shlibdeps finds the library
# packages the programs link; the fonts are named here, since nothing links
# them.
include(GNUInstallDirs)

zv_setting(ZV_PACKAGE_MAINTAINER "Zelvanor <packages@zelvanor.example>"
  "Maintainer (name and address) written into the Debian package")

set(zv_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/zelvanor-launcher)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${zv_doc_dir})

# A native package's changelog, dated by SOURCE_DATE_EPOCH where that is set,
# so the same sources give the same package.
string(TIMESTAMP zv_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog
  "zelvanor-launcher (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- ${ZV_PACKAGE_MAINTAINER}  ${zv_changelog_date}\n")
zv_gzip(${CMAKE_BINARY_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz zv_changelog)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${zv_doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvanor-launcher)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installs, updates and starts the game Zelvanor")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "zelvanor-launcher shows a window that downloads the game's current build
from its update server, only the parts that changed, verifies every byte
and starts the game. zelvanor-update does the same in a terminal, without
a display. zelvanor-publish turns a game build into the tree the launcher
downloads, keeps its release history and uploads it to an origin or CDN.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZV_WEBSITE_URL}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Added to what dpkg-shlibdeps finds: the window's faces.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-paratype")
set(CPACK_STRIP_FILES ON)
# Whatever the umask of the machine that packs: folders 755 as Debian has them.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
