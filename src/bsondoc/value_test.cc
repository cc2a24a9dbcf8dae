/*
 * Checks that Set overwrites "b" where it stands instead of appending, that chained Append adds
 * "c" last, and that lookup, type access and Erase agree.
 */
#include "bsondoc/value.h"

#include <gtest/gtest.h>

namespace bsondoc {
namespace {

TEST(BsonDocTest, DocumentsKeepOrderAndSetReplacesInPlace) {
  Document d{{"b", 1}, {"a", "x"}};
  d.Set("b", int64_t{2}).Append("c", Array{true, nullptr});
  ASSERT_EQ(3u, d.size());
  EXPECT_EQ("b", d.fields()[0].first);
  EXPECT_EQ(int64_t{2}, *d.Find("b")->int64_if());
  EXPECT_EQ(nullptr, d.Find("a")->int64_if());
  EXPECT_TRUE((*d.Find("c")->array_if())[1].is_null());
  EXPECT_TRUE(d.Erase("a"));
  EXPECT_EQ(nullptr, d.Find("a"));
}

}  // namespace
}  // namespace bsondoc
