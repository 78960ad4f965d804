/*
 * Checks the unpadded URL-safe base64 codec in both directions and the 32-byte key rule built on
 * it. Fixed vectors pin the alphabet and the lengths, and a parameterized table shows that
 * decoding gives the exact bytes or refuses the whole text, with no repair of padding or white
 * space.
 */
#include "core/base64url.h"

#include <gtest/gtest.h>

#include <numeric>

namespace brimvale {
namespace {

TEST(Base64URL, ThirtyTwoBytesRoundTripWithoutPadding) {
  Bytes bytes(32);
  std::iota(bytes.begin(), bytes.end(), 0);
  const auto text = base64URL(bytes);
  // Ten groups of three bytes give 40 characters and the two bytes left over give 3.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(base64URLDecode(text), bytes);
}

TEST(Base64URL, UsesTheURLSafeAlphabet) {
  // The bits split into 62, 63 and 60, so the text uses both characters that differ from standard
  // base64.
  const Bytes bytes{0xFB, 0xFF};
  EXPECT_EQ(base64URL(bytes), "-_8");
  EXPECT_EQ(base64URLDecode("-_8"), bytes);
  EXPECT_EQ(base64URL(Bytes{}), "");
}

struct DecodeCase {
  const char* text;
  // No value means refused, which differs from the empty bytes that empty text decodes to.
  std::optional<Bytes> expected;
};

class Base64URLDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64URLDecode, DecodesExactlyOrRefuses) {
  EXPECT_EQ(base64URLDecode(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64URLDecode,
                         testing::Values(DecodeCase{"", Bytes{}}, DecodeCase{"AQ", Bytes{0x01}},
                                         DecodeCase{"AQI", Bytes{0x01, 0x02}},
                                         DecodeCase{"+/8=", std::nullopt},  // standard form
                                         DecodeCase{"-_8=", std::nullopt},  // padded URL-safe form
                                         DecodeCase{"A", std::nullopt},     // length 1 is never valid
                                         DecodeCase{"AAAAA", std::nullopt}, DecodeCase{"AQ ", std::nullopt},
                                         DecodeCase{"AQ\n", std::nullopt}, DecodeCase{"AQé", std::nullopt},
                                         DecodeCase{"A=Q", std::nullopt}));

TEST(Base64URL, KeyTextRuleNeedsExactlyThirtyTwoBytes) {
  EXPECT_TRUE(decodeKey32(base64URL(Bytes(32, 7))));
  EXPECT_FALSE(decodeKey32(base64URL(Bytes(31, 7))));
  EXPECT_FALSE(decodeKey32(base64URL(Bytes(33, 7))));
  EXPECT_FALSE(decodeKey32(base64URL(Bytes(32, 7)) + "="));
}

}  // namespace
}  // namespace brimvale
