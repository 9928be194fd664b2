// Applies a patch to its base as the program does (update/patch.cpp), a number of times, and
// prints the median time in milliseconds; writes the result once to OUT for comparison.
//   patch_bench OLD PATCH OUT RUNS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "update/patch.h"

namespace {

std::vector<uint8_t> ReadBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        static_cast<void>(std::fprintf(stderr, "usage: patch_bench OLD PATCH OUT RUNS\n"));
        return 2;
    }
    const std::vector<uint8_t> base = ReadBytes(argv[1]);
    const std::vector<uint8_t> patch = ReadBytes(argv[2]);
    const int runs = std::max(1, std::atoi(argv[4]));
    std::vector<double> times;
    std::vector<uint8_t> result;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const PatchOutcome outcome = ApplyPatch(base.data(), base.size(), patch.data(), patch.size(),
                                                GetPatchResultBound(base.size()), &result);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (outcome != PatchOutcome::kApplied) {
            static_cast<void>(std::fprintf(stderr, "patch_bench: the patch does not apply\n"));
            return 1;
        }
    }
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char*>(result.data()), static_cast<std::streamsize>(result.size()));
    std::sort(times.begin(), times.end());
    std::printf("%.2f\n", times[times.size() / 2]);
    return 0;
}
