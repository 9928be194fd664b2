// The borderless main window, its controls and its input handling.
#pragma once

#include <windows.h>

#include <cstddef>

// Builds the window and its controls from the stored layout, hidden. False when a control could
// not be created; the partly built window is then destroyed.
bool CreateMainWindow();
// The main window, or null when it is not (or no longer) loaded. Any thread.
HWND GetMainWindow();
// The control of that stored name, or null. Any thread.
HWND FindControl(const char* name);
// Marks the window and posts a destroy request; returns at once. Any thread.
void DestroyMainWindow();
// Keyboard and mouse pre-processing of the message loop; true when the message was consumed.
bool PreTranslateMainWindowMessage(MSG* message);

// The window's outline: every pixel of the picture that is not exactly the transparent colour.
bool SetOutlineFromPicture(HWND window, const unsigned char* picture, size_t size,
                           COLORREF transparent = RGB(255, 255, 255));

void OnCloseLabelPressed(const char* controlName, int x, int y, int keyState);
void OnMinimiseLabelPressed(const char* controlName, int x, int y, int keyState);
