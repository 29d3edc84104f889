#pragma once
// Names of the cases of a parameterised suite, so that ctest lists "Table/ValidBase.Decides/AHostWithAPort"
// rather than "/3": the case's own `name` member, or, for a suite of plain texts, the name paired with each.
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace orla::test {

struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    if constexpr (requires { info.param.name; })
      return std::string(info.param.name);
    else
      return std::string(info.param.first);
  }
};

// A plain text case with its name: Named{"Empty", ""}.
template <class T = std::string>
using Named = std::pair<std::string, T>;

}  // namespace orla::test
