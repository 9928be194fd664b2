// Making an update's patch from one release of the program to the next, on the publisher's side
// (scripts/make-patch through the host tool tilvoro-make-patch). The program applies it with
// ApplyPatch (update/patch.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The patch that rebuilds next from old, in the form ApplyPatch reads. False when next is larger
// than the result bound for old allows or zstd fails; patch is then empty.
bool MakePatch(const uint8_t* old, size_t oldSize, const uint8_t* next, size_t nextSize,
               std::vector<uint8_t>* patch);
