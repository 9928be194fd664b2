// Times the signature check of a downloaded program: signature_bench KEY_LINE SIGNATURE FILE RUNS.
// Prints the median milliseconds of reading the signature text and checking it, and of hashing
// and checking the file, each over RUNS runs (the file stays in the page cache after the first).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "update/signature.h"

namespace {

double MedianMs(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: signature_bench KEY_LINE SIGNATURE FILE RUNS\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int runs = std::max(1, std::atoi(argv[4]));
    std::vector<double> textMs;
    std::vector<double> fileMs;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        UpdatePublicKey key;
        UpdateSignature signature;
        if (!ReadUpdatePublicKey(argv[1], &key) ||
            !ReadUpdateSignature(text.data(), text.size(), &signature) ||
            CheckSignatureText(signature, key, 0.2f) != SignatureCheck::kPassed) {
            std::cerr << "signature_bench: the signature text does not pass\n";
            return 1;
        }
        const auto middle = std::chrono::steady_clock::now();
        if (CheckSignedFile(argv[3], signature.signature, key.key) != SignatureCheck::kPassed) {
            std::cerr << "signature_bench: the file does not pass\n";
            return 1;
        }
        const auto end = std::chrono::steady_clock::now();
        textMs.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        fileMs.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
    }
    std::cout << std::fixed << std::setprecision(2) << MedianMs(textMs) << " " << MedianMs(fileMs) << "\n";
    return 0;
}
