/*
 * Checks the text helpers on characters outside ASCII: trimming and finding Unicode white space,
 * and replacing bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "util/text.h"

namespace {
using orla::text::contains_space;
using orla::text::trim;
using orla::text::utf8_lossy;

TEST(UnicodeTrim, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\u3000https://x\u00A0\u2003"), "https://x");  // ideographic, no-break and em spaces
  EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");            // zero-width space is not White_Space
  EXPECT_EQ(trim("\u0085\u2028\u2029"), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("中文"), "中文");
}

TEST(UnicodeSpace, FoundAnywhere) {
  EXPECT_TRUE(contains_space("https://a\u3000b"));
  EXPECT_TRUE(contains_space("a b"));
  EXPECT_FALSE(contains_space("https://example.com/path"));
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\uFFFD"
            "b");
  // These are the first two bytes of 中; each becomes its own mark.
  EXPECT_EQ(utf8_lossy("\xE4\xB8"), "\uFFFD\uFFFD");  // truncated sequence
  EXPECT_EQ(utf8_lossy("中"), "中");
}

}  // namespace
