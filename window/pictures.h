// The pictures built into the program as resources.
#pragma once

#include <cstddef>

struct StoredPicture {
    const unsigned char* bytes;  // null when the resource is missing
    size_t size;
};

StoredPicture GetBackgroundPicture();
StoredPicture GetOutlinePicture();
