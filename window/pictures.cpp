#include "window/pictures.h"

#include <windows.h>

#include "assets/resources.h"

namespace {

// Resource data stays mapped for the life of the module: nothing to release.
StoredPicture LoadStoredPicture(const char* name) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC resource = FindResourceA(module, name, MAKEINTRESOURCEA(10));  // RT_RCDATA
    if (resource == nullptr) return {nullptr, 0};
    HGLOBAL loaded = LoadResource(module, resource);
    if (loaded == nullptr) return {nullptr, 0};
    return {static_cast<const unsigned char*>(LockResource(loaded)), SizeofResource(module, resource)};
}

}  // namespace

StoredPicture GetBackgroundPicture() { return LoadStoredPicture(kBackgroundJpegResource); }
StoredPicture GetOutlinePicture() { return LoadStoredPicture(kOutlineJpegResource); }
