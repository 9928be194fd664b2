# Cross-compiling for Windows with mingw-w64 (posix thread model, so std::thread works), for the
# target TILVORO_MINGW_ARCH (i686 or x86_64) that the including toolchain file sets.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TILVORO_MINGW_ARCH})
set(CMAKE_C_COMPILER ${TILVORO_MINGW_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${TILVORO_MINGW_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${TILVORO_MINGW_ARCH}-w64-mingw32-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)
set(CMAKE_FIND_ROOT_PATH /usr/${TILVORO_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Libraries the set-up cross-builds for this target (libjpeg-turbo, libsodium, zstd, expat, GoogleTest): the
# 32-bit ones straight under TILVORO_DEPS, the 64-bit ones in its folder x86_64.
if(DEFINED ENV{TILVORO_DEPS})
  set(TILVORO_DEPS "$ENV{TILVORO_DEPS}")
else()
  set(TILVORO_DEPS /opt/tilvoro-deps)
endif()
if(TILVORO_MINGW_ARCH STREQUAL "i686")
  set(TILVORO_TARGET_DEPS "${TILVORO_DEPS}")
else()
  set(TILVORO_TARGET_DEPS "${TILVORO_DEPS}/${TILVORO_MINGW_ARCH}")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${TILVORO_TARGET_DEPS}/gtest" "${TILVORO_TARGET_DEPS}/libjpeg"
     "${TILVORO_TARGET_DEPS}/libsodium" "${TILVORO_TARGET_DEPS}/libzstd" "${TILVORO_TARGET_DEPS}/libexpat")
