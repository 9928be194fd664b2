// The game buttons and the play area.
#pragma once

#include <windows.h>

void OnGameButtonPressed(const char* controlName, int x, int y, int keyState);
// Moves the web view over the picture area. Any thread.
void ShowPlayArea();
// Moves the web view out of sight. UI thread, from the created handler.
void ParkPlayArea();
// The web view, or null when the main window is not (or no longer) loaded. Any thread.
HWND GetPlayAreaWebView();
