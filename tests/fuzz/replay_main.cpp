// The main of a harness built without libFuzzer: runs LLVMFuzzerTestOneInput once on every file of the
// files and folders it is given (folders recursively, in name order), each read whole into a buffer of
// exactly its size, as libFuzzer's -runs=0 does. A sanitizer build links each harness with it, so the
// committed seeds are replayed there with no fuzzing compiler. Exits non-zero, naming the path, when a path
// cannot be read or holds no file; an input that fails a check aborts the process after its name is printed.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size);
// Defined by the harnesses that set something up once; left null by the others.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "replay: %s\n", message.c_str());
  std::exit(1);
}

// The files of `path`: itself when it is a file, every file beneath it when it is a folder.
std::vector<fs::path> inputs_of(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) fail("cannot read " + path.string() + ": " + ec.message());
  if (!fs::is_directory(status)) return {path};
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(path, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec)) files.push_back(it->path());
  }
  if (ec) fail("cannot read the folder " + path.string() + ": " + ec.message());
  if (files.empty()) fail("no input in the folder " + path.string());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<unsigned char> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read " + file.string() + ": " + std::strerror(errno));
  std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) fail("cannot read " + file.string() + ": " + std::strerror(errno));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file or folder>...\n", argv[0]);
    return 2;
  }
  // Every path is checked before the first input runs: a mistyped seed folder fails at once.
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    auto found = inputs_of(argv[i]);
    files.insert(files.end(), found.begin(), found.end());
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  for (const auto& file : files) {
    const auto bytes = read_whole(file);
    // A copy of exactly the input's size, on the heap: a read one byte past its end is a sanitizer report,
    // as under libFuzzer, instead of a read into the vector's spare capacity.
    const auto input = std::make_unique<unsigned char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), input.get());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(input.get(), bytes.size());
  }
  std::printf("replay: %zu inputs ran\n", files.size());
  return 0;
}
