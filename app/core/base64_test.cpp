/*
 * Runs both decoders over one table of texts, then sends bytes that include NUL and 0xFF through
 * the encoder and the strict decoder and expects them back unchanged.
 */
#include "app/core/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, StrictTakesOnlyTheCanonicalSpellingAndLenientPassesOverForeignCharacters) {
  struct Case {
    const char* text;
    std::optional<std::string> strict, lenient;
  };
  const Case cases[] = {
      {"cGVsa2Fybw==", "pelkaro", "pelkaro"},
      {"cGVs\r\na2Fy bw==", std::nullopt, "pelkaro"},  // a line-wrapped data address
      {"cGVsa2Fybw", std::nullopt, std::nullopt},      // padding missing
      {"cGVsa2F=ybw=", std::nullopt, std::nullopt},    // "=" inside
      {"", "", ""},
      {"!!!!", std::nullopt, ""},                       // nothing of the alphabet: empty, refused by the caller
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::base64_decode_strict(c.text), c.strict) << c.text;
    EXPECT_EQ(core::base64_decode_lenient(c.text), c.lenient) << c.text;
  }
  // The length is given because the literal starts with a NUL, at which the constructor without a
  // length would stop and give an empty string.
  const std::string bytes("\x00\xff\x10 ok", 6);
  EXPECT_EQ(core::base64_decode_strict(core::base64_encode(bytes)), bytes);
}

}  // namespace
