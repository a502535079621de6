// Runs a libFuzzer target without libFuzzer: files named on the command line
// first, then a fixed-seed series of random inputs and of mutations of the
// inputs seen so far.  Lets the sanitizer build exercise every fuzz target.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::vector<uint8_t>> seen;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        seen.push_back(bytes);
    }
    std::mt19937 rng(20261222u);
    const int rounds = 20000;
    for (int r = 0; r < rounds; ++r) {
        std::vector<uint8_t> in;
        if (!seen.empty() && (rng() & 1)) {
            in = seen[rng() % seen.size()];
            int edits = 1 + static_cast<int>(rng() % 8);
            for (int e = 0; e < edits; ++e) {
                if (in.empty() || (rng() % 4) == 0)
                    in.insert(in.begin() + (in.empty() ? 0 : rng() % in.size()),
                              static_cast<uint8_t>(rng()));
                else if (rng() % 3 == 0)
                    in.erase(in.begin() + rng() % in.size());
                else
                    in[rng() % in.size()] = static_cast<uint8_t>(rng());
            }
        } else {
            in.resize(rng() % 600);
            for (auto &b : in) b = static_cast<uint8_t>(rng());
        }
        // A copy of exactly the input's size, so that any over-read faults.
        std::vector<uint8_t> exact(in);
        LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
        if (seen.size() < 64) seen.push_back(in);
    }
    printf("fuzz driver: %d inputs\n", rounds + argc - 1);
    return 0;
}
