# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix threads flavour, so std::thread works).
# Libraries and headers come only from the MinGW sysroot and from CMAKE_PREFIX_PATH (the cross-built
# dependencies), never from the Linux system. Executables link everything statically and run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${DV_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${DV_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Paths inside a root are searched as they are, so the prefix needs no re-rooting.
set(CMAKE_FIND_ROOT_PATH /usr/${DV_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not see the Linux .pc files.
set(_dv_pc "")
foreach(_p IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND _dv_pc "${_p}/lib/pkgconfig" "${_p}/share/pkgconfig")
endforeach()
list(APPEND _dv_pc "/usr/${DV_MINGW_TRIPLE}/lib/pkgconfig")
string(REPLACE ";" ":" _dv_pc "${_dv_pc}")
set(ENV{PKG_CONFIG_LIBDIR} "${_dv_pc}")
unset(_dv_pc)

# No DLLs beside the .exe: libgcc, libstdc++ and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Tests and try_run go through Wine, by a wrapper that waits for the program rather than for its
# output to close.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh)
endif()
