// Standalone driver for a fuzz target without libFuzzer: runs the target's
// LLVMFuzzerTestOneInput once over every file named on the command line and
// every regular file inside a folder named there (in name order, so a
// failure is reproducible). Any compiler builds it, so the test suite
// replays each committed corpus as a quick regression pass, also under the
// sanitizers of the build it belongs to.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace fs = std::filesystem;

namespace {

bool read_whole(const fs::path &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The inputs named by one argument: the file itself, or a folder's files.
bool collect(const fs::path &arg, std::vector<fs::path> &inputs)
{
    std::error_code ec;
    if (fs::is_regular_file(arg, ec)) {
        inputs.push_back(arg);
        return true;
    }
    if (!fs::is_directory(arg, ec))
        return false;
    std::vector<fs::path> found;
    for (const auto &entry : fs::recursive_directory_iterator(arg, ec))
        if (entry.is_regular_file(ec))
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return !ec;
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE-OR-FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i)
        if (!collect(argv[i], inputs)) {
            fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 2;
        }
    if (inputs.empty()) {
        fprintf(stderr, "%s: no input found\n", argv[0]);
        return 2;
    }
    std::string data;
    for (const auto &path : inputs) {
        if (!read_whole(path, data)) {
            fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
            return 2;
        }
        // Named on standard error first, so a crash points at its input.
        fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), data.size());
        // A copy of exactly the input's size, so that reading past the end
        // shows under AddressSanitizer as it would under libFuzzer.
        // An empty input still gets a valid pointer, as under libFuzzer.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size()]);
        std::copy(data.begin(), data.end(), copy.get());
        LLVMFuzzerTestOneInput(copy.get(), data.size());
    }
    fprintf(stderr, "%zu inputs replayed\n", inputs.size());
    return 0;
}
