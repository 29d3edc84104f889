#pragma once
// The check of one row of a reader's table of cases: a row without an error text reads; a row with one fails
// with exactly that text.
#include <gtest/gtest.h>

namespace orla::test {

// `result` is a reader's tl::expected with a text error.
template <class Result>
void expect_reads_or_fails(const Result& result, const char* error) {
  if (error == nullptr) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
  }
}

}  // namespace orla::test
