# The 64-bit form of the Windows code, for testing under 64-bit Wine on machines that cannot run
# 32-bit programs.
set(TILVORO_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-target.cmake)
