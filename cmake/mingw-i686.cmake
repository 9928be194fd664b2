# The program as it ships: 32-bit Windows.
set(TILVORO_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-target.cmake)
