/*
 * Gives the download service one set of file calls on two platforms: Windows handles opened with
 * CreateFileA and held in a KernelHandle that closes them on scope exit, and POSIX descriptors
 * elsewhere. A task probes its save path, then creates its file at full length or reopens one of
 * an exact length, and its connections write and read back ranges through WriteFileAt and
 * ReadFileAt, each call carrying its own offset, so several threads can share one handle. A handle
 * handed out by the create or open calls is released with CloseFileHandle. The remaining calls
 * work on small whole files: read one under a size limit, replace one in a single move, or remove
 * one.
 */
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
    // Sharing read, write and delete lets the probe open a file that another process holds open;
    // if the size query fails, the file still counts as present, with size 0.
    const KernelHandle file(CreateFileA(path, GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    LARGE_INTEGER length;
    *size = GetFileSizeEx(file.get(), &length) ? length.QuadPart : 0;
    return true;
}

bool CreateFileAtLength(const char* path, int64_t length, FileHandle* out) {
    // CREATE_NEW fails when the path exists, so an existing file is never overwritten; sharing
    // only reads keeps other processes from writing or deleting it while the task holds it.
    KernelHandle file(CreateFileA(path, GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    LARGE_INTEGER end;
    end.QuadPart = length;
    // Moving the pointer to length and setting the end there grows the file; length 1048576 gives
    // a 1 MiB file. The handle is reset before DeleteFileA because the file was opened without
    // delete sharing, so deleting it while open would fail.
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
        // The 64-bit offset is split into two 32-bit halves: offset 0x100000010 gives Offset 0x10
        // and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        // WriteFile takes a DWORD count, so each call writes at most 0x40000000 bytes (1 GiB) and
        // the loop continues from where it stopped; a write of zero bytes ends the loop as a
        // failure so it cannot spin.
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, &at) || written == 0) return false;
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

bool ReadFileAt(FileHandle file, char* data, size_t size, int64_t offset) {
    while (size > 0) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD read = 0;
        // A read of zero bytes means the file ended before size bytes arrived, so a read past the
        // file's length returns false.
        if (!ReadFile(file, data, chunk, &read, &at) || read == 0) return false;
        data += read;
        size -= read;
        offset += read;
    }
    return true;
}

void CloseFileHandle(FileHandle file) {
    const KernelHandle owned(file);  // closes it, unless it is kNoFile
}
bool OpenFileAtLength(const char* path, int64_t length, FileHandle* out) {
    // The file must already exist and have exactly length bytes: a 1000-byte file asked for at
    // 1024 returns false, and the KernelHandle closes it.
    KernelHandle file(CreateFileA(path, GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart != length) return false;
    *out = file.release();
    return true;
}

bool FlushFileData(FileHandle file) {
    return FlushFileBuffers(file) != 0;
}

bool ReplaceFileWith(const char* path, const char* newPath, const std::string& bytes) {
    {
        // The inner block closes newPath, after its bytes are flushed, before the move, since a
        // file opened without sharing cannot be moved while open; MOVEFILE_WRITE_THROUGH returns
        // only once the move is on disk.
        const KernelHandle file(
            CreateFileA(newPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return false;
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size() || !FlushFileBuffers(file.get())) {
            return false;
        }
    }
    return MoveFileExA(newPath, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool ReadSmallFile(const char* path, size_t limit, std::string* bytes) {
    const KernelHandle file(CreateFileA(path, GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    // A negative size or one above limit is refused before any memory is allocated.
    if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<uint64_t>(size.QuadPart) > limit) {
        return false;
    }
    bytes->assign(static_cast<size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    // An empty file skips ReadFile and yields true with empty bytes.
    return bytes->empty() ||
           (ReadFile(file.get(), &(*bytes)[0], static_cast<DWORD>(bytes->size()), &read, nullptr) &&
            read == bytes->size());
}

bool RemoveFileAt(const char* path) {
    // A file that is already absent counts as removed; any other failure, such as denied access,
    // returns false.
    return DeleteFileA(path) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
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
    // O_EXCL makes an existing path fail, as CREATE_NEW does; O_CLOEXEC keeps the descriptor out
    // of child processes, and ftruncate grows the file with bytes that read as zero.
    const int file = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
        // pwrite takes its own offset and leaves the descriptor's position alone; a call
        // interrupted by a signal is retried, and a short write continues from the bytes still
        // left.
        const ssize_t written = pwrite(file, data, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

bool ReadFileAt(FileHandle file, char* data, size_t size, int64_t offset) {
    while (size > 0) {
        const ssize_t read = pread(file, data, size, static_cast<off_t>(offset));
        if (read < 0 && errno == EINTR) continue;
        // pread returns 0 at end of file, so a read past the file's length fails.
        if (read <= 0) return false;
        data += read;
        size -= static_cast<size_t>(read);
        offset += read;
    }
    return true;
}

void CloseFileHandle(FileHandle file) {
    // A negative value, kNoFile included, is ignored.
    if (file >= 0) close(file);
}
bool OpenFileAtLength(const char* path, int64_t length, FileHandle* out) {
    const int file = open(path, O_RDWR | O_CLOEXEC);
    if (file < 0) return false;
    struct stat facts;
    // A directory or device of the right size is refused, as is any regular file whose size
    // differs from length.
    if (fstat(file, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size != length) {
        close(file);
        return false;
    }
    *out = file;
    return true;
}

bool FlushFileData(FileHandle file) {
    // fdatasync waits for the data and the metadata needed to read it back, not for times such as
    // the modification date.
    return fdatasync(file) == 0;
}

bool ReplaceFileWith(const char* path, const char* newPath, const std::string& bytes) {
    // O_TRUNC clears anything left at newPath by an earlier attempt; fsync runs before rename so
    // the renamed file never appears without its bytes on disk.
    const int file = open(newPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return false;
    const bool written = WriteFileAt(file, bytes.data(), bytes.size(), 0) && fsync(file) == 0;
    close(file);
    return written && rename(newPath, path) == 0;
}

bool ReadSmallFile(const char* path, size_t limit, std::string* bytes) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    struct stat facts;
    bool read =
        fstat(file, &facts) == 0 && S_ISREG(facts.st_mode) && static_cast<uint64_t>(facts.st_size) <= limit;
    if (read) {
        bytes->assign(static_cast<size_t>(facts.st_size), '\0');
        size_t at = 0;
        while (read && at < bytes->size()) {
            // Reads until the whole size has arrived; an interrupted call is retried, and 0 bytes
            // (the file shrank) ends with false.
            const ssize_t got = ::read(file, &(*bytes)[at], bytes->size() - at);
            if (got < 0 && errno == EINTR) continue;
            read = got > 0;
            if (read) at += static_cast<size_t>(got);
        }
    }
    close(file);
    return read;
}

bool RemoveFileAt(const char* path) {
    // ENOENT means the file was already gone, which counts as success.
    return unlink(path) == 0 || errno == ENOENT;
}
#endif
