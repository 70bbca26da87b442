# Cross-compiling for 64-bit Windows with MinGW-w64 (the POSIX-threads flavour,
# which std::thread needs). The static dependencies come from ORV_WIN_PREFIX
# (built by scripts/build-windows); Wine runs the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORV_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORV_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_WIN_HOST}-windres)
set(CMAKE_AR ${ORV_WIN_HOST}-ar)
set(CMAKE_RANLIB ${ORV_WIN_HOST}-ranlib)

set(ORV_WIN_PREFIX "" CACHE PATH "Prefix holding the static Windows dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${ORV_WIN_HOST} ${ORV_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${ORV_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${ORV_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: no libstdc++, libgcc or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The top-level CMakeLists gives it a prefix of its own.
find_program(ORV_WINE NAMES wine wine64)
