// fault_store_writer: the process the crash test kills. Started on a data folder, it first reads every store
// as a fresh start of the program would and prints what it found as one JSON line (see check_all); then,
// for the store named on its command line, it prints "ready" and rewrites that store forever with a growing
// generation number (the next after the one it found), printing "wrote" after each finished write, until it
// is killed.
//
//   fault_store_writer <store>   check, then write <store> in a loop ("keys": create store keys in a loop)
//   fault_store_writer check     check only
#include <cstdio>
#include <string>
#include <string_view>

#include "faults/stores.h"

namespace {
// The killer waits for these lines, so its kills land among writes however slow the machine is.
void wrote() {
  std::printf("wrote\n");
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fault_store_writer <store>|keys|check\n");
    return 2;
  }
  const std::string_view what = argv[1];
  const auto found = orla::faults::check_all();
  std::printf("%s\n", found.dump().c_str());
  std::fflush(stdout);
  if (what == "check") return 0;
  if (what == "keys") {
    std::printf("ready\n");
    std::fflush(stdout);
    orla::faults::create_keys_forever(orla::faults::keys_root(), wrote);
  }
  const auto* store = orla::faults::find_store(what);
  if (store == nullptr) {
    std::fprintf(stderr, "no store %s\n", argv[1]);
    return 2;
  }
  std::uint64_t gen = found[std::string(what)].value("gen", std::uint64_t{0});
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    if (auto error = store->write(++gen)) {
      std::fprintf(stderr, "write %s: %s\n", argv[1], error->c_str());
      return 4;
    }
    wrote();
  }
}
