// Names under which assets/tilvoro.rc stores the built-in data in the program file.
#pragma once

inline constexpr char kIconResource[] = "DEFAULT_ICON";               // ICON group
inline constexpr char kBackgroundJpegResource[] = "BACKGROUND_JPEG";  // RCDATA
inline constexpr char kOutlineJpegResource[] = "OUTLINE_JPEG";        // RCDATA
