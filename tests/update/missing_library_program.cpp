// A release that cannot be loaded: it imports absent_library.dll, which is never shipped with it.
#include <windows.h>

extern "C" __declspec(dllimport) int GetAbsentValue();

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return GetAbsentValue();
}
