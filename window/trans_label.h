// The transparent label: a child window that draws its text over whatever lies beneath it.
#pragma once

#include <windows.h>

#include "window/layout.h"

// Creates the label hidden, at its stored place. Its properties are the layout row's, which
// outlives the window. Null on failure.
HWND CreateTransLabel(HWND parent, const ControlLayout& layout);

// Draws the label's text into dc within rect, by its properties; draws nothing for an empty text.
void PaintTransLabelText(HDC dc, const RECT& rect, const LabelProperties& label, HFONT font);

// The font of a label: from its 60-byte record, or the default GUI font. The caller releases a
// created font with DeleteObject; *created tells whether it was created.
HFONT CreateLabelFont(const LabelProperties& label, bool* created);
