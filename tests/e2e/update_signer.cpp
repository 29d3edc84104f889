// orla_update_signer: signs update packages for the window tests with a fresh key of its own.
//
//   orla_update_signer FILE...
//
// prints one JSON object: {"public_key": the key in the build setting's form, "signatures": {FILE: the
// package's signature in the release manifest's form, ...}}.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "app/update_signing.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: orla_update_signer FILE...\n";
    return 2;
  }
  const orla::test::MinisignSigner signer;
  nlohmann::json out{{"public_key", signer.public_key()}, {"signatures", nlohmann::json::object()}};
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "orla_update_signer: cannot read " << argv[i] << "\n";
      return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    out["signatures"][argv[i]] = signer.signature(bytes);
  }
  std::cout << out.dump() << "\n";
  return 0;
}
