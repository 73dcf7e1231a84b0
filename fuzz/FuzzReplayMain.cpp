// Stand-in for libFuzzer in ordinary builds: feeds the target seeded random inputs
// (and the files named on the command line, or every file of a named directory, such
// as the target's corpus) so that every test run exercises it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv)
{
    long runs = 10000;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0) {
            runs = std::atol(argv[i] + 6);
        } else if (argv[i][0] == '-') {
            continue; // libFuzzer's other options
        } else if (std::filesystem::is_directory(argv[i])) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
                if (entry.is_regular_file())
                    files.push_back(entry.path().string());
        } else if (std::filesystem::is_regular_file(argv[i])) {
            files.emplace_back(argv[i]);
        } // else not there: a target without a corpus yet
    }
    for (const auto& name : files) {
        std::ifstream in(name, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    // Printable text and the bytes protocols care about, mixed with plain noise.
    static const std::uint8_t interesting[] = {0x00, 0x01, 0x0A, 0x0D, 0x20, 0x2D, 0x30, 0x39, 0x3F,
                                               0x40, 0x60, 0x7F, 0x80, 0xFF, ' ',  '#',  '\t'};
    std::mt19937 rng(12345);
    std::vector<std::uint8_t> buf;
    for (long r = 0; r < runs; ++r) {
        std::size_t len = rng() % 512;
        buf.resize(len);
        for (auto& b : buf) {
            switch (rng() % 4) {
            case 0:
                b = interesting[rng() % sizeof interesting];
                break;
            case 1:
                b = static_cast<std::uint8_t>(rng());
                break;
            default:
                b = static_cast<std::uint8_t>(0x20 + rng() % 0x5F);
                break;
            }
        }
        // A heap copy of exactly the input size lets the sanitizers catch over-reads.
        std::vector<std::uint8_t> exact(buf.begin(), buf.end());
        LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    }
    return 0;
}
