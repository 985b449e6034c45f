# How the game is started, per system (app/game_start.h), relative to this
# folder; read by app/CMakeLists.txt and by CI's macOS check
# (cmake/check_platform_sources.cmake).
if(APPLE)
  set(ZV_PLATFORM_SOURCES game_start_mac.cpp)
else()
  set(ZV_PLATFORM_SOURCES game_start_linux.cpp)
endif()
