// The save file: probing, creation at full length and positional writes from many threads.
#pragma once

#include <cstddef>
#include <cstdint>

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
void CloseFileHandle(FileHandle file);
