// One owner for every Win32 handle: a Scoped holder closes its handle once, on every path out of
// the scope, and can be moved but not copied. Each kind of handle has a small traits type that
// says what "no handle" is and how the handle is closed.
#pragma once

#include <windows.h>

template <typename Traits>
class Scoped {
public:
    using Handle = typename Traits::Handle;

    Scoped() : handle_(Traits::None()) {}
    explicit Scoped(Handle handle) : handle_(handle) {}
    ~Scoped() { reset(); }
    Scoped(Scoped&& other) noexcept : handle_(other.release()) {}
    Scoped& operator=(Scoped&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

    Handle get() const { return handle_; }
    bool valid() const { return Traits::IsValid(handle_); }
    explicit operator bool() const { return valid(); }
    // Gives the handle up without closing it.
    Handle release() {
        const Handle handle = handle_;
        handle_ = Traits::None();
        return handle;
    }
    void reset(Handle handle = Traits::None()) {
        if (Traits::IsValid(handle_)) Traits::Close(handle_);
        handle_ = handle;
    }

private:
    Handle handle_;
};

// What most kinds of handle share: null means none.
template <typename HandleType>
struct NullableHandleTraits {
    using Handle = HandleType;
    static Handle None() { return nullptr; }
    static bool IsValid(Handle handle) { return handle != nullptr; }
};

// Kernel objects: files, processes, threads, events. Both null and INVALID_HANDLE_VALUE mean none,
// since CreateFile reports failure with the one and most other calls with the other.
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle None() { return nullptr; }
    static bool IsValid(Handle handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    static void Close(Handle handle) { CloseHandle(handle); }
};
using KernelHandle = Scoped<KernelHandleTraits>;

// A view of a file mapping from MapViewOfFile.
struct MappedViewTraits : NullableHandleTraits<void*> {
    static void Close(Handle view) { UnmapViewOfFile(view); }
};
using MappedView = Scoped<MappedViewTraits>;

// GDI objects (regions, bitmaps, fonts, brushes) of one type.
template <typename Object>
struct GdiObjectTraits : NullableHandleTraits<Object> {
    static void Close(Object handle) { DeleteObject(handle); }
};
using ScopedRegion = Scoped<GdiObjectTraits<HRGN>>;
using ScopedBitmap = Scoped<GdiObjectTraits<HBITMAP>>;
using ScopedFont = Scoped<GdiObjectTraits<HFONT>>;

// A memory device context from CreateCompatibleDC.
struct MemoryDcTraits : NullableHandleTraits<HDC> {
    static void Close(Handle handle) { DeleteDC(handle); }
};
using MemoryDc = Scoped<MemoryDcTraits>;

// The whole screen's device context from GetDC(nullptr).
struct ScreenDcTraits : NullableHandleTraits<HDC> {
    static void Close(Handle handle) { ReleaseDC(nullptr, handle); }
};
using ScreenDc = Scoped<ScreenDcTraits>;
