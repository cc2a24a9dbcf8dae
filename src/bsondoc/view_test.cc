/*
 * Tests DocumentView against BSON bytes built by hand, so broken inputs are as easy to make as
 * sound ones. El writes one element as a type byte, a NUL-terminated key and the raw value. Doc
 * wraps elements in a little-endian length that counts its own four bytes and the final NUL. The
 * tests cover each held type, the old binary subtype, refused bytes, key lookup order and the
 * nesting limit.
 */
#include "bsondoc/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bsondoc {
namespace {

// BSON bytes written out by hand, so that broken ones can be made too.
std::string Le32(int32_t n) {
  std::string out(4, '\0');
  // Writes the two's-complement bits low byte first: -5 becomes fb ff ff ff.
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((static_cast<uint32_t>(n) >> (8 * i)) & 0xff);
  return out;
}
std::string Le64(int64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  return out;
}
std::string Doc(const std::string& elements) {
  // Five bytes of framing, four of length and the final NUL, so Doc("") is 05 00 00 00 00.
  return Le32(static_cast<int32_t>(elements.size() + 5)) + elements + std::string(1, '\0');
}
std::string El(uint8_t type, const std::string& key, const std::string& value) {
  return std::string(1, static_cast<char>(type)) + key + std::string(1, '\0') + value;
}
std::string Str(const std::string& s) {
  // Str("ab") is 03 00 00 00 'a' 'b' 00: the length counts the NUL but not itself.
  return Le32(static_cast<int32_t>(s.size() + 1)) + s + std::string(1, '\0');
}

// The view points into the string without copying, so each test keeps its bytes in a named
// variable that outlives the view.
apperrors::Result<DocumentView> Open(const std::string& bytes) {
  return DocumentView::Open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(DocumentViewTest, ReadsEveryTypeTheStoreKeepsInPlace) {
  double pi = 3.25;
  std::string pi_bytes(8, '\0');
  std::memcpy(pi_bytes.data(), &pi, 8);
  const std::string oid(12, '\x07');
  // Each accepted type appears once, in an order the test later steps through by position;
  // undefined (0x06) and null (0x0A) carry no value bytes.
  const std::string bytes =
      Doc(El(0x01, "d", pi_bytes) + El(0x02, "s", Str("héllo")) +
          El(0x03, "doc", Doc(El(0x10, "n", Le32(-5)))) +
          El(0x04, "arr", Doc(El(0x12, "0", Le64(1LL << 40)) + El(0x0A, "1", ""))) +
          El(0x05, "bin", Le32(3) + std::string(1, '\x80') + "abc") + El(0x06, "undef", "") +
          El(0x07, "oid", oid) + El(0x08, "t", std::string(1, '\x01')) +
          El(0x09, "when", Le64(-62135596800000)) + El(0x0A, "nothing", "") +
          El(0x0E, "sym", Str("x")) + El(0x10, "i", Le32(7)) + El(0x12, "l", Le64(-9)));
  auto view = Open(bytes);
  ASSERT_TRUE(view.ok()) << view.status().message();

  ObjectId id;
  id.bytes.fill(7);
  // Undefined and symbol appear as null and plain text, the forms a Document holds.
  const Document want{{"d", 3.25},
                      {"s", "héllo"},
                      {"doc", Document{{"n", int32_t{-5}}}},
                      {"arr", Array{int64_t{1LL << 40}, nullptr}},
                      {"bin", Binary{0x80, "abc"}},
                      {"undef", nullptr},
                      {"oid", id},
                      {"t", true},
                      {"when", DateTime{-62135596800000}},
                      {"nothing", nullptr},
                      {"sym", "x"},
                      {"i", int32_t{7}},
                      {"l", int64_t{-9}}};
  EXPECT_EQ(view->ToDocument(), want);
  EXPECT_EQ(view->size(), want.size());

  // The accessors give a value of their own type only.
  auto it = view->begin();
  const ElementView d = *it;
  EXPECT_EQ(d.key(), "d");
  EXPECT_EQ(d.double_if(), 3.25);
  EXPECT_FALSE(d.int64_if().has_value());
  EXPECT_FALSE(d.string_if().has_value());
  const ElementView s = *++it;
  EXPECT_EQ(s.string_if(), "héllo");
  EXPECT_FALSE(s.document_if().has_value());
  const ElementView doc = *++it;
  ASSERT_TRUE(doc.document_if().has_value());
  EXPECT_EQ((*doc.document_if()->begin()).int32_if(), -5);
  EXPECT_FALSE(doc.array_if().has_value());
  const ElementView arr = *++it;
  ASSERT_TRUE(arr.array_if().has_value());
  EXPECT_EQ(arr.array_if()->size(), 2u);
  // Four steps from arr pass bin, undef and oid and stop at t.
  for (int i = 0; i < 4; ++i) ++it;
  const ElementView t = *it;
  EXPECT_EQ(t.key(), "t");
  EXPECT_EQ(t.type(), Value::Type::kBool);
  EXPECT_EQ(t.bool_if(), true);
  EXPECT_FALSE(t.int32_if().has_value());

  // In an empty document the elements start and stop at the same offset, 4, so begin equals end.
  const std::string empty_bytes = Doc("");
  auto empty = Open(empty_bytes);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->begin(), empty->end());
}

// The old binary subtype carries its own length before the bytes, which
// the writer adds again: a read that kept it would grow the value by four
// bytes on every write back.
TEST(DocumentViewTest, OldBinarySubtypeIsReadPastItsOwnLength) {
  // The outer length covers the inner length and the bytes. In the first case 7 is 4 plus 3 for
  // abc, and the inner 3 equals 7 minus 4, so four bytes are dropped. In the third the outer 0 is
  // below 4, and in the fourth the inner 9 differs from 1, so the bytes are kept.
  const struct {
    std::string value;  // length, subtype and bytes as stored
    Binary want;
  } kCases[] = {
      {Le32(7) + std::string(1, '\x02') + Le32(3) + "abc", Binary{0x02, "abc"}},
      {Le32(4) + std::string(1, '\x02') + Le32(0), Binary{0x02, ""}},
      // Malformed: no inner length, or one that does not match, is kept as it is.
      {Le32(0) + std::string(1, '\x02'), Binary{0x02, ""}},
      {Le32(5) + std::string(1, '\x02') + Le32(9) + "z", Binary{0x02, Le32(9) + "z"}},
  };
  for (const auto& c : kCases) {
    const std::string bytes = Doc(El(0x05, "b", c.value));
    auto view = Open(bytes);
    ASSERT_TRUE(view.ok()) << view.status().message();
    EXPECT_EQ(view->ToDocument(), (Document{{"b", c.want}}));
  }
}

TEST(DocumentViewTest, RefusesBytesThatAreNoWholeDocument) {
  const std::string good = Doc(El(0x02, "s", Str("ab")));
  std::string longer_than_said = good + "x";
  std::string no_final_nul = good;
  no_final_nul.back() = 'x';
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Every structural failure shares this message; only an unread type names its key and its type
  // number in decimal.
  const std::string corrupt = "a stored document is corrupt";
  // Text of length 0 fails because the length includes the NUL and must be at least 1; the int64
  // cut short has 3 of its 8 bytes; the flag byte 2 is above 1.
  const Case kCases[] = {
      {"nothing", "", corrupt},
      {"shorter than its length", good.substr(0, good.size() - 1), corrupt},
      {"longer than its length", longer_than_said, corrupt},
      {"no final NUL", no_final_nul, corrupt},
      {"key without NUL",
       Le32(8) + "\x02"
                 "abc",
       corrupt},
      {"text longer than the document", Doc(El(0x02, "s", Le32(50) + "ab")), corrupt},
      {"text without NUL", Doc(El(0x02, "s", Le32(3) + "abc")), corrupt},
      {"text of length 0", Doc(El(0x02, "s", Le32(0))), corrupt},
      {"number cut short", Doc(El(0x12, "l", "abc")), corrupt},
      {"flag neither 0 nor 1", Doc(El(0x08, "t", "\x02")), corrupt},
      {"binary longer than the document",
       Doc(El(0x05, "b",
              Le32(40) + "\x00"
                         "ab")),
       corrupt},
      {"binary of negative length", Doc(El(0x05, "b", Le32(-1) + std::string(1, '\0'))), corrupt},
      {"nested document overrunning", Doc(El(0x03, "d", Le32(60) + std::string(1, '\0'))), corrupt},
      {"nested document corrupt inside", Doc(El(0x03, "d", Doc(El(0x08, "t", "\x05")))), corrupt},
      {"a timestamp", Doc(El(0x11, "ts", Le64(1))),
       "the stored value of \"ts\" has a type the service does not read (BSON type 17)"},
      {"a regular expression", Doc(El(0x0B, "re", std::string("a\0i\0", 4))),
       "the stored value of \"re\" has a type the service does not read (BSON type 11)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto view = Open(c.bytes);
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.status().message(), c.error);
  }
  // A null pointer is refused before any byte is read, even with size 0.
  EXPECT_FALSE(DocumentView::Open(nullptr, 0).ok());
}

TEST(DocumentViewTest, KeysAreFoundInAnyOrderAndOnce) {
  // Values 1 to 4 tell which element a lookup found; "ab" comes last, after "a", so a prefix match
  // would show.
  const std::string bytes = Doc(El(0x10, "a", Le32(1)) + El(0x10, "b", Le32(2)) +
                                El(0x10, "c", Le32(3)) + El(0x10, "ab", Le32(4)));
  auto view = Open(bytes);
  ASSERT_TRUE(view.ok());
  struct Case {
    std::vector<std::string> asked;
    std::vector<int> want;  // 0: not found
  };
  // In the second case, after c the search starts at ab, so "a" wraps round to the front, and "ab"
  // is then found ahead. A key matches only where the stored key ends at its length, so "a" never
  // matches "ab".
  const Case kCases[] = {
      {{"a", "b", "c", "ab"}, {1, 2, 3, 4}},  // the stored order
      {{"c", "a", "ab", "b"}, {3, 1, 4, 2}},  // wrapping round
      {{"b", "x", "c", ""}, {2, 0, 3, 0}},    // missing keys
      {{"a", "a"}, {1, 1}},                   // asked twice
      {{"ab", "a"}, {4, 1}},                  // a key that starts another
  };
  for (const Case& c : kCases) {
    // A fresh cursor per case, since each Find moves where the next search begins.
    DocumentView::KeyCursor keys(*view);
    for (size_t i = 0; i < c.asked.size(); ++i) {
      SCOPED_TRACE(c.asked[i]);
      auto found = keys.Find(c.asked[i]);
      if (c.want[i] == 0) {
        EXPECT_FALSE(found.has_value());
      } else {
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->key(), c.asked[i]);
        EXPECT_EQ(found->int32_if(), c.want[i]);
      }
    }
  }
}

TEST(DocumentViewTest, NestingIsBoundedSoThatCheckingCannotExhaustTheStack) {
  // nested(n) wraps an empty document n times, putting the innermost at depth n: kMaxDepth passes,
  // and one more fails the depth check before its bytes are read.
  auto nested = [](int depth) {
    std::string doc = Doc("");
    for (int i = 0; i < depth; ++i) doc = Doc(El(0x03, "d", doc));
    return doc;
  };
  EXPECT_TRUE(Open(nested(DocumentView::kMaxDepth)).ok());
  auto too_deep = Open(nested(DocumentView::kMaxDepth + 1));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.status().message(), "a stored document is nested too deeply");
}

}  // namespace
}  // namespace bsondoc
