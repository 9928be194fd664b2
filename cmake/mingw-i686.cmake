# The program as it ships: 32-bit Windows.
set(TILVORO_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-target.cmake)
# Floating point in SSE registers, as on x86-64: x87 keeps intermediate values wider than their
# type, so a float narrowed from a double (the version rule) could compare differently from the
# 64-bit build. Every x86 processor of the last two decades has SSE2; Windows 8 and later need it.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
