// sign_update FILE: signs FILE with a fresh minisign key (Ed25519, the prehashed form) and prints
// {"public_key": …, "signature": …}: the public key in the form of the build setting ORLA_UPDATE_PUBKEY and
// the signature in the form a release manifest carries. The updater's window test signs its package with it.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "update_signing.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sign_update FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "sign_update: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const orla::test::MinisignSigner signer;
  const nlohmann::json out{{"public_key", signer.public_key()}, {"signature", signer.signature(data)}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
