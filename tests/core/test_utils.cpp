#include <gtest/gtest.h>

#include "core/utils.h"

namespace {

// JSON documents carry ids a peer chose: they stay UTF-8 whatever bytes came, and UTF-8 stays as it is.
TEST(Utils, JsonEscapeKeepsDocumentsUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  };
  // Overlong forms, surrogates and code points above U+10FFFF are escaped byte by byte; in a cut
  // sequence only its bytes are escaped, and the following 'a' is kept.
  const Case cases[] = {
      {"plain", "cam-1", "cam-1"},
      {"quote, backslash, control", "a\"b\\c\n\x01", "a\\\"b\\\\c\\n\\u0001"},
      {"two-byte letter", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three and four bytes", "\xe2\x82\xac \xf0\x9f\x8e\xa5", "\xe2\x82\xac \xf0\x9f\x8e\xa5"},
      {"bytes that are never UTF-8", "a\xff\xfe", "a\\u00ff\\u00fe"},
      {"a sequence cut short", "\xc3", "\\u00c3"},
      {"a sequence cut by another",
       "\xe2\x82"
       "a",
       "\\u00e2\\u0082a"},
      {"overlong slash", "\xc0\xaf", "\\u00c0\\u00af"},
      {"surrogate", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
      {"lone continuation", "\x80", "\\u0080"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEscape(c.text), c.escaped) << "row: " << c.name;
}

}  // namespace
