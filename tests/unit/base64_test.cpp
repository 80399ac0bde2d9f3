/*
 * Checks service::base64Encode and base64Decode against the standard vectors, both ways, and
 * checks that decoding refuses malformed text.
 */
#include "service/base64.hpp"

#include <gtest/gtest.h>

using service::base64Decode;
using service::base64Encode;

TEST(Base64, RoundTripsTheStandardVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base64Encode(plain), coded) << plain;
    auto back = base64Decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(*back, plain);
  }
}

// Refused: short, missing, excess, leading or mid-text padding, a non-alphabet character, and
// nonzero leftover bits (Zh==, Zm9=).
TEST(Base64, RefusesWhatNoEncoderWrites) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zh==", "Zm9=", "=Zm9", "Zg==Zg=="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}
