# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the posix-thread compilers,
# whose libstdc++ has std::thread and std::mutex). Programs link statically, so a
# .exe needs nothing beyond the DLLs every Windows has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The dependencies built by scripts/windows-deps.sh; QOR_WINDOWS_PREFIX names their
# folder when it is not the default cache.
if(NOT QOR_WINDOWS_PREFIX)
  if(DEFINED ENV{QOR_WINDOWS_PREFIX})
    set(QOR_WINDOWS_PREFIX "$ENV{QOR_WINDOWS_PREFIX}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(QOR_WINDOWS_PREFIX "$ENV{XDG_CACHE_HOME}/qor-windows/prefix")
  else()
    set(QOR_WINDOWS_PREFIX "$ENV{HOME}/.cache/qor-windows/prefix")
  endif()
endif()
set(QOR_WINDOWS_PREFIX "${QOR_WINDOWS_PREFIX}" CACHE PATH "Cross-built dependencies")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${QOR_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# pkg-config finds Jansson's file among the cross-built dependencies only.
set(ENV{PKG_CONFIG_LIBDIR} "${QOR_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine.sh")
