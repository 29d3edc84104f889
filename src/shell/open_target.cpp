#include "shell/open_target.h"

#include <algorithm>
#include <array>

namespace orla::shell {
namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool may_open_externally(std::string_view target) {
  // Only web pages over TLS and mail: an address from the page never reaches a local file, a program or a
  // handler of some other scheme.
  constexpr std::array<std::string_view, 2> kSchemes = {"https://", "mailto:"};
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return false;
  }
  for (std::string_view scheme : kSchemes) {
    if (target.starts_with(scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      return rest.size() >= 2 && is_word_char(rest[0]);
    }
  }
  return false;
}

}  // namespace orla::shell
