# Cross build of the Windows program with Debian's mingw-w64 (posix thread model). Programs built
# here run under Wine: try_run, test discovery and CTest go through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VOCALITH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${VOCALITH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VOCALITH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${VOCALITH_MINGW_TRIPLE}-windres)
# Extra roots (the codec prefix) come in with -DCMAKE_FIND_ROOT_PATH=<prefix>: append, never set.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VOCALITH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's launcher is "wine" (it runs wine64 when wine32 is absent).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
