// A GUI program for the other processor than the build's: a release served to the wrong users.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return 0;
}
