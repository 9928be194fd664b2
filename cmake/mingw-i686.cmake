# Cross-compiling for 32-bit Windows with mingw-w64 (posix thread model, so std::thread works).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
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
set(TILVORO_TARGET_DEPS "${TILVORO_DEPS}")
list(APPEND CMAKE_FIND_ROOT_PATH "${TILVORO_TARGET_DEPS}/gtest" "${TILVORO_TARGET_DEPS}/libjpeg"
     "${TILVORO_TARGET_DEPS}/libsodium")
