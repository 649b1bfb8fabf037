# Cross build for Windows x64 with MinGW-w64 (posix threads: std::thread and friends).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QEL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QEL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QEL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QEL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Our own prefix (the cross-built libraries) first, then the MinGW sysroot; the build
# machine's headers and libraries are never searched.
set(CMAKE_FIND_ROOT_PATH /usr/${QEL_MINGW_TRIPLE})
if(DEFINED ENV{QEL_WIN_DEPS})
  list(PREPEND CMAKE_FIND_ROOT_PATH $ENV{QEL_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One executable: the C++ and GCC runtimes and winpthread linked in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
# Unicode Win32 entry points throughout; Windows 10 APIs.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000003)
