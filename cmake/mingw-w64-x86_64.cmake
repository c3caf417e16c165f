# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads variant,
# which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the compiler's own tree and from the prefix of the
# cross-built dependencies (GATEWAY_WINDOWS_PREFIX), never from the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${GATEWAY_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives before import libraries: the executable carries everything but the
# system's own DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Test executables run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
