// The examples of RFC 8949, Appendix A, against our profile: those inside it decode
// and re-encode byte for byte, every other one is refused with the right kind.
#include <gtest/gtest.h>

#include <optional>

#include "protocol/cbor.hpp"
#include "util/encoding.hpp"

using namespace vantor;
using namespace vantor::protocol;
using cbor::CborError;

namespace {

// The diagnostic text only labels a failure. The decoder sees nothing but the hex, so escapes
// inside a label are never interpreted.
struct Example {
  const char* diagnostic;
  const char* hex;
  std::optional<CborError> refused;  // none: in the profile
};

// The expected kind is that of the first obstacle met reading from the left. A map opened with bf
// fails as Indefinite even though its keys are texts, because its head comes before the first key;
// a map with a counted head gets as far as the key and fails with MapKeyNotUnsigned. Unsigned
// integers end at 2^64-1: the next number is written as a tagged byte string, so it is refused as
// Tag and not as an overflow. Hex digits must stay lower case, since accepted rows are compared
// with hex_encode's output as text.
const Example examples[] = {
    {"0", "00", {}},
    {"1", "01", {}},
    {"10", "0a", {}},
    {"23", "17", {}},
    {"24", "1818", {}},
    {"25", "1819", {}},
    {"100", "1864", {}},
    {"1000", "1903e8", {}},
    {"1000000", "1a000f4240", {}},
    {"1000000000000", "1b000000e8d4a51000", {}},
    {"18446744073709551615", "1bffffffffffffffff", {}},
    {"18446744073709551616", "c249010000000000000000", CborError::Tag},
    {"-18446744073709551616", "3bffffffffffffffff", CborError::Negative},
    {"-18446744073709551617", "c349010000000000000000", CborError::Tag},
    {"-1", "20", CborError::Negative},
    {"-10", "29", CborError::Negative},
    {"-100", "3863", CborError::Negative},
    {"-1000", "3903e7", CborError::Negative},
    {"0.0", "f90000", CborError::Float},
    {"-0.0", "f98000", CborError::Float},
    {"1.0", "f93c00", CborError::Float},
    {"1.1", "fb3ff199999999999a", CborError::Float},
    {"1.5", "f93e00", CborError::Float},
    {"65504.0", "f97bff", CborError::Float},
    {"100000.0", "fa47c35000", CborError::Float},
    {"3.4028234663852886e+38", "fa7f7fffff", CborError::Float},
    {"1.0e+300", "fb7e37e43c8800759c", CborError::Float},
    {"5.960464477539063e-8", "f90001", CborError::Float},
    {"0.00006103515625", "f90400", CborError::Float},
    {"-4.0", "f9c400", CborError::Float},
    {"-4.1", "fbc010666666666666", CborError::Float},
    {"Infinity (half)", "f97c00", CborError::Float},
    {"NaN (half)", "f97e00", CborError::Float},
    {"-Infinity (half)", "f9fc00", CborError::Float},
    {"Infinity (single)", "fa7f800000", CborError::Float},
    {"NaN (single)", "fa7fc00000", CborError::Float},
    {"-Infinity (single)", "faff800000", CborError::Float},
    {"Infinity (double)", "fb7ff0000000000000", CborError::Float},
    {"NaN (double)", "fb7ff8000000000000", CborError::Float},
    {"-Infinity (double)", "fbfff0000000000000", CborError::Float},
    {"false", "f4", {}},
    {"true", "f5", {}},
    {"null", "f6", {}},
    {"undefined", "f7", CborError::SimpleValue},
    {"simple(16)", "f0", CborError::SimpleValue},
    {"simple(255)", "f8ff", CborError::SimpleValue},
    {"0(\"2013-03-21T20:04:00Z\")", "c074323031332d30332d32315432303a30343a30305a", CborError::Tag},
    {"1(1363896240)", "c11a514b67b0", CborError::Tag},
    {"1(1363896240.5)", "c1fb41d452d9ec200000", CborError::Tag},
    {"23(h'01020304')", "d74401020304", CborError::Tag},
    {"24(h'6449455446')", "d818456449455446", CborError::Tag},
    {"32(\"http://www.example.com\")", "d82076687474703a2f2f7777772e6578616d706c652e636f6d", CborError::Tag},
    {"h''", "40", {}},
    {"h'01020304'", "4401020304", {}},
    {"\"\"", "60", {}},
    {"\"a\"", "6161", {}},
    {"\"IETF\"", "6449455446", {}},
    {"\"\\\"\\\\\"", "62225c", {}},
    {"\"\\u00fc\"", "62c3bc", {}},
    {"\"\\u6c34\"", "63e6b0b4", {}},
    {"\"\\ud800\\udd51\"", "64f0908591", {}},
    {"[]", "80", {}},
    {"[1, 2, 3]", "83010203", {}},
    {"[1, [2, 3], [4, 5]]", "8301820203820405", {}},
    {"[1, 2, ..., 25]", "98190102030405060708090a0b0c0d0e0f101112131415161718181819", {}},
    {"{}", "a0", {}},
    {"{1: 2, 3: 4}", "a201020304", {}},
    {"{\"a\": 1, \"b\": [2, 3]}", "a26161016162820203", CborError::MapKeyNotUnsigned},
    {"[\"a\", {\"b\": \"c\"}]", "826161a161626163", CborError::MapKeyNotUnsigned},
    {"{\"a\": \"A\", ..., \"e\": \"E\"}", "a56161614161626142616361436164614461656145", CborError::MapKeyNotUnsigned},
    {"(_ h'0102', h'030405')", "5f42010243030405ff", CborError::Indefinite},
    {"(_ \"strea\", \"ming\")", "7f657374726561646d696e67ff", CborError::Indefinite},
    {"[_ ]", "9fff", CborError::Indefinite},
    {"[_ 1, [2, 3], [_ 4, 5]]", "9f018202039f0405ffff", CborError::Indefinite},
    {"[_ 1, [2, 3], [4, 5]]", "9f01820203820405ff", CborError::Indefinite},
    {"[1, [2, 3], [_ 4, 5]]", "83018202039f0405ff", CborError::Indefinite},
    {"[1, [_ 2, 3], [4, 5]]", "83019f0203ff820405", CborError::Indefinite},
    {"[_ 1, 2, ..., 25]", "9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff", CborError::Indefinite},
    {"{_ \"a\": 1, \"b\": [_ 2, 3]}", "bf61610161629f0203ffff", CborError::Indefinite},
    {"[\"a\", {_ \"b\": \"c\"}]", "826161bf61626163ff", CborError::Indefinite},
    {"{_ \"Fun\": true, \"Amt\": -2}", "bf6346756ef563416d7421ff", CborError::Indefinite},
};

// Accepted and refused rows share one loop. A failing ASSERT leaves the whole test, so the rows
// after it go unchecked; the trace names the row that stopped it.
TEST(CborRfc8949, AppendixAExamples) {
  for (const auto& e : examples) {
    SCOPED_TRACE(e.diagnostic);
    auto in = hex_decode(e.hex);
    // A typo in the table stops here instead of showing up as a decoding error, and the check has
    // to pass before *in is read.
    ASSERT_TRUE(in);
    auto v = cbor::decode(*in, cbor::IPC_LIMITS);
    if (e.refused) {
      // Has to come before error() is read, which is only meaningful when decoding failed.
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), *e.refused);
    } else {
      ASSERT_TRUE(v) << v.error();
      // Equal text means that decoding lost nothing and that the encoder chose the same head
      // sizes: 1000 must come back as 1903e8, not with a four-byte argument.
      EXPECT_EQ(hex_encode(cbor::to_bytes(*v)), e.hex);
      // The computed length must agree with the input as well; for 1903e8 it is 3.
      EXPECT_EQ(cbor::encoded_len(*v), in->size());
    }
  }
}

}  // namespace
