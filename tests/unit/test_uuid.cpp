/*
 * Checks which spellings of a UUID are parsed, and that a parsed value prints, compares, hashes
 * and passes through JSON consistently. Text output is compared with one canonical lowercase,
 * hyphenated string, whatever spelling was read. The accepted and refused lists together mark the
 * parser's limits, so a change to its grammar should show up in one of them.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "uuid.hpp"

namespace pelmor {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptedForms) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* f : forms) {
    const auto u = Uuid::parse(f);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(u->to_string(), kCanonical) << f;
  }
}

// Braces and the URN prefix go only with the hyphenated form, and the prefix must be lowercase
// although the digits need not be. Surrounding spaces are not trimmed, and a sign does not pass as
// a digit.
TEST(Uuid, RefusedForms) {
  const char* forms[] = {
      "", "not-a-uuid",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // 35
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // 37
      "67e5504410b1426f9247bb680e5fe0c",         // 31
      "67e55044x10b1-426f-9247-bb680e5fe0c8",    // wrong separator
      "67e5504-410b1-426f-9247-bb680e5fe0c8",    // hyphen out of place
      "g7e55044-10b1-426f-9247-bb680e5fe0c8",    // not hexadecimal
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // one brace
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // other brackets
      "{67e5504410b1426f9247bb680e5fe0c8}",      // braces round the plain form
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) EXPECT_FALSE(Uuid::parse(f)) << f;
}

TEST(Uuid, JsonFormAndOrdering) {
  // JSON strings may use the braced uppercase form as well, yet writing gives the canonical one.
  const auto u = json::read<Uuid>("\"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"");
  ASSERT_TRUE(u);
  EXPECT_EQ(json::write(*u), std::string("\"") + kCanonical + "\"");
  const auto bad = json::read<Uuid>("\"nope\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "json error: invalid value: string \"nope\", expected UUID at line 1 column 1");
  EXPECT_FALSE(json::read<Uuid>("5"));

  // The values differ only in their last digit, so ordering has to look at the whole UUID.
  const auto a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  const auto b = *Uuid::parse("00000000-0000-0000-0000-000000000002");
  EXPECT_LT(a, b);
  EXPECT_EQ(a, *Uuid::parse("00000000000000000000000000000001"));
  // The repeated value must collapse, which needs equal UUIDs to have equal hashes.
  std::unordered_set<Uuid> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace pelmor
