// The save file: probing, creation at full length and positional writes from many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
using FileHandle = void*;
#else
using FileHandle = int;
#endif

extern const FileHandle kNoFile;

// True when a file at path can be opened for reading; size receives its length.
bool ProbeFile(const char* path, int64_t* size);
// Creates a new file (never an existing one) of length bytes that read as zero. On failure
// nothing is left behind at path.
bool CreateFileAtLength(const char* path, int64_t length, FileHandle* out);
// Writes all of data at offset; safe to call from several threads on disjoint ranges.
bool WriteFileAt(FileHandle file, const char* data, size_t size, int64_t offset);
// Reads size bytes at offset; safe beside writes of other ranges. The files the service creates
// or reopens can be read back, so that their pieces can be checked.
bool ReadFileAt(FileHandle file, char* data, size_t size, int64_t offset);
void CloseFileHandle(FileHandle file);

// Opens an existing file of exactly length bytes for positional writes; false otherwise.
bool OpenFileAtLength(const char* path, int64_t length, FileHandle* out);
// Waits until what was written to the file is on the disk.
bool FlushFileData(FileHandle file);
// Replaces the file at path in one step: bytes go to newPath, reach the disk, and newPath is
// moved over path. A reader sees the old file or the new one, never a mix.
bool ReplaceFileWith(const char* path, const char* newPath, const std::string& bytes);
// The whole file when it exists and holds at most limit bytes.
bool ReadSmallFile(const char* path, size_t limit, std::string* bytes);
// Removes the file; true when it is gone (or was never there).
bool RemoveFileAt(const char* path);
