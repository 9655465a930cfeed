// Runs a fuzz target without libFuzzer: over every file (or every file of every folder) named on
// the command line, and, with "--mutations N", over N deterministic mutations of each of them, so
// that CTest exercises the targets under the sanitizers on every build.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

/// xorshift64*: the same mutations on every run, so a failure can be replayed.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ull;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Bytes that matter to JSON and Base64 readers, so that mutations reach past the first check.
constexpr std::string_view kInteresting = "{}[]:,\"\\ \n\t-+.eE0123456789nulltruefalse=/AQID\xC2\xA0\xFF";

std::string mutate(std::string input, Random& random) {
  const int steps = 1 + static_cast<int>(random.below(4));
  for (int s = 0; s < steps; ++s) {
    switch (random.below(6)) {
      case 0:  // flip bits of a byte
        if (!input.empty()) input[random.below(input.size())] ^= static_cast<char>(1u << random.below(8));
        break;
      case 1:  // insert an interesting byte
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(random.below(input.size() + 1)),
                     kInteresting[random.below(kInteresting.size())]);
        break;
      case 2:  // delete a run
        if (!input.empty()) {
          const std::size_t at = random.below(input.size());
          input.erase(at, 1 + random.below(std::min<std::size_t>(8, input.size() - at)));
        }
        break;
      case 3:  // duplicate a run elsewhere
        if (!input.empty()) {
          const std::size_t at = random.below(input.size());
          const std::string run = input.substr(at, 1 + random.below(16));
          input.insert(random.below(input.size() + 1), run);
        }
        break;
      case 4:  // cut the tail
        input.resize(random.below(input.size() + 1));
        break;
      default:  // overwrite with an interesting byte
        if (!input.empty()) input[random.below(input.size())] = kInteresting[random.below(kInteresting.size())];
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mutations = 0;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--mutations" && i + 1 < argc) {
      mutations = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.emplace_back(arg);
    }
  }
  std::sort(files.begin(), files.end());
  Random random{0x9E3779B97F4A7C15ull};
  std::size_t runs = 0;
  for (const auto& file : files) {
    const std::string seed = read_all(file);
    run(seed);
    ++runs;
    std::string current = seed;
    for (std::size_t m = 0; m < mutations; ++m) {
      // Mostly walk on from the last mutant; now and then start again from the seed.
      current = mutate(random.below(8) == 0 ? seed : current, random);
      run(current);
      ++runs;
    }
  }
  std::printf("%zu inputs from %zu files\n", runs, files.size());
  return files.empty() ? 1 : 0;
}
