// Owned zero-terminated texts, as the records and globals hold them.
#pragma once

// A new copy of text (null reads as empty); released with ReleaseText.
char* CopyText(const char* text);
// Releasing null does nothing.
void ReleaseText(char* text);
