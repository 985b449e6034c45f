# The engine's files that differ per system (platform.h), relative to this
# folder. engine/CMakeLists.txt takes the host's list; CI evaluates this file
# with the macOS branch taken (cmake/check_platform_sources.cmake), so a file
# the other system needs cannot go missing unnoticed.
if(APPLE)
  set(ZV_PLATFORM_SOURCES process_posix.cpp process_mac.cpp files_mac.cpp signing_mac.cpp)
else()
  set(ZV_PLATFORM_SOURCES process_posix.cpp process_linux.cpp files_linux.cpp signing_linux.cpp)
endif()
