# Cross-compiling the 64-bit form of the Windows code with mingw-w64 (posix thread model), for
# testing under 64-bit Wine on machines that cannot run 32-bit programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Libraries the set-up cross-builds for this target (libjpeg-turbo, libsodium, GoogleTest).
if(DEFINED ENV{TILVORO_DEPS})
  set(TILVORO_DEPS "$ENV{TILVORO_DEPS}")
else()
  set(TILVORO_DEPS /opt/tilvoro-deps)
endif()
set(TILVORO_TARGET_DEPS "${TILVORO_DEPS}/x86_64")
list(APPEND CMAKE_FIND_ROOT_PATH "${TILVORO_TARGET_DEPS}/gtest" "${TILVORO_TARGET_DEPS}/libjpeg"
     "${TILVORO_TARGET_DEPS}/libsodium")
