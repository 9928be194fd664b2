// The publisher's patch maker (a host tool, run by scripts/make-patch):
//   tilvoro-make-patch OLD NEW PATCH
// Writes the patch that rebuilds NEW from OLD, after checking that it does.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "update/patch.h"
#include "update/patch_make.h"

namespace {

// Reads the whole file; false when it cannot be opened or a read fails, while reading to the end
// of a file, an empty one included, counts as success.
bool ReadBytes(const char* path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.good() || in.eof();
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 marks wrong arguments or unreadable input, and 1 marks a patch that cannot be
    // made, does not check out or cannot be written.
    if (argc != 4) {
        static_cast<void>(std::fprintf(stderr, "usage: tilvoro-make-patch OLD NEW PATCH\n"));
        return 2;
    }
    std::vector<uint8_t> old;
    std::vector<uint8_t> next;
    if (!ReadBytes(argv[1], &old) || !ReadBytes(argv[2], &next)) {
        static_cast<void>(
            std::fprintf(stderr, "tilvoro-make-patch: cannot read %s or %s\n", argv[1], argv[2]));
        return 2;
    }
    std::vector<uint8_t> patch;
    if (!MakePatch(old.data(), old.size(), next.data(), next.size(), &patch)) {
        static_cast<void>(
            std::fprintf(stderr, "tilvoro-make-patch: no patch from %s to %s\n", argv[1], argv[2]));
        return 1;
    }
    // The patch is applied here with the same result bound the program uses, so a patch that the
    // program would refuse or that rebuilds other bytes is never written.
    std::vector<uint8_t> check;
    if (ApplyPatch(old.data(), old.size(), patch.data(), patch.size(), GetPatchResultBound(old.size()),
                   &check) != PatchOutcome::kApplied ||
        check != next) {
        static_cast<void>(
            std::fprintf(stderr, "tilvoro-make-patch: the patch does not rebuild %s\n", argv[2]));
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(patch.data()), static_cast<std::streamsize>(patch.size()));
    // Closing before the test makes a failure to flush the last bytes show up in the stream's
    // state.
    out.close();
    if (!out) {
        static_cast<void>(std::fprintf(stderr, "tilvoro-make-patch: cannot write %s\n", argv[3]));
        return 1;
    }
    return 0;
}
