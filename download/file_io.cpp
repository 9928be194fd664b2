#include "download/file_io.h"

#ifdef _WIN32
#include "shell/scoped_handle.h"

#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

#ifdef _WIN32
const FileHandle kNoFile = INVALID_HANDLE_VALUE;

bool ProbeFile(const char* path, int64_t* size) {
    const KernelHandle file(CreateFileA(path, GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    LARGE_INTEGER length;
    *size = GetFileSizeEx(file.get(), &length) ? length.QuadPart : 0;
    return true;
}

bool CreateFileAtLength(const char* path, int64_t length, FileHandle* out) {
    KernelHandle file(CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    LARGE_INTEGER end;
    end.QuadPart = length;
    if (!SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get())) {
        file.reset();
        DeleteFileA(path);
        return false;
    }
    // From here the task owns the file: CloseFileHandle closes it when the task ends.
    *out = file.release();
    return true;
}

bool WriteFileAt(FileHandle file, const char* data, size_t size, int64_t offset) {
    while (size > 0) {
        // The offset travels with each write, so threads never share a file position.
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, &at) || written == 0) return false;
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

void CloseFileHandle(FileHandle file) {
    const KernelHandle owned(file);  // closes it, unless it is kNoFile
}
#else
const FileHandle kNoFile = -1;

bool ProbeFile(const char* path, int64_t* size) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    struct stat facts;
    *size = fstat(file, &facts) == 0 ? static_cast<int64_t>(facts.st_size) : 0;
    close(file);
    return true;
}

bool CreateFileAtLength(const char* path, int64_t length, FileHandle* out) {
    const int file = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0) return false;
    if (ftruncate(file, static_cast<off_t>(length)) != 0) {
        close(file);
        unlink(path);
        return false;
    }
    *out = file;
    return true;
}

bool WriteFileAt(FileHandle file, const char* data, size_t size, int64_t offset) {
    while (size > 0) {
        const ssize_t written = pwrite(file, data, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

void CloseFileHandle(FileHandle file) {
    if (file >= 0) close(file);
}
#endif
