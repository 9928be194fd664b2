// The transparent label: a child window that draws its text over whatever lies beneath it.
#pragma once

#include <windows.h>

#include "shell/scoped_handle.h"
#include "window/layout.h"

// Creates the label hidden, at its stored place. Its properties are the layout row's, which
// outlives the window. Null on failure.
HWND CreateTransLabel(HWND parent, const ControlLayout& layout);

// Draws the label's text into dc within rect, by its properties; draws nothing for an empty text.
void PaintTransLabelText(HDC dc, const RECT& rect, const LabelProperties& label, HFONT font);

// The label's own font, made from its 60-byte record; empty when it has no record of that length
// or GDI refuses it.
ScopedFont CreateLabelFont(const LabelProperties& label);
// The font a label paints with: its own, else the default GUI font.
HFONT LabelFontOrDefault(const ScopedFont& font);
