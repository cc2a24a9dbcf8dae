/*
 * Checks MapByJsonTag on a stored PlayPatch: named fields take the new values and the others keep
 * theirs, keys are matched exactly, times take RFC 3339 text, and each value that does not fit its
 * field fails with InvalidArgument while the record stays equal to Stored(). It also checks that
 * ParseJsonExact keeps large integers exact and rejects out-of-range or cut-off input. Stored()
 * gives a fixed record, and Changes turns JSON text into the change map.
 */
#include "patcher/patcher.h"

#include <gtest/gtest.h>

#include <string>

#include "mapdecode/value.h"
#include "models/plays.h"

namespace patcher {
namespace {

using mapdecode::Value;

models::PlayPatch Stored() {
  models::PlayPatch p;
  p.guid = "p1";
  p.title = "Dive right";
  p.play_number = 4;
  p.favorite = true;
  p.revision = 12;
  return p;
}

// Parse failures are reported through EXPECT_TRUE, but a parsed value that is not an object turns
// silently into an empty map, which MapByJsonTag applies as no change.
Value::Object Changes(std::string_view json) {
  auto tree = mapdecode::ParseJsonExact(json);
  EXPECT_TRUE(tree.ok()) << tree.status().message();
  return tree.ok() && tree->object_if() ? *tree->object_if() : Value::Object{};
}

TEST(MapByJsonTagTest, NamedFieldsTakeTheirValuesAndTheOthersKeepTheirs) {
  models::PlayPatch p = Stored();
  // "revision":13.5 is taken as written, so revision holds a fraction, and "unknown" names no
  // field and is ignored.
  ASSERT_TRUE(MapByJsonTag(p, Changes(R"({"title":null,"down_id":3,"notes":"wide",)"
                                      R"("revision":13.5,"unknown":1})"))
                  .ok());
  EXPECT_EQ(std::nullopt, p.title);
  EXPECT_EQ(3, p.down_id);
  EXPECT_EQ("wide", p.notes);
  EXPECT_EQ(13.5, p.revision);
  EXPECT_EQ("p1", p.guid);
  EXPECT_EQ(4, p.play_number);
  EXPECT_EQ(true, p.favorite);
}

TEST(MapByJsonTagTest, KeysAreComparedExactly) {
  models::PlayPatch p = Stored();
  // Neither key matches a JSON key exactly, so both are ignored and the whole record still equals
  // Stored().
  ASSERT_TRUE(MapByJsonTag(p, Changes(R"({"Title":"other","PLAY_NUMBER":9})")).ok());
  EXPECT_EQ(Stored(), p);
}

TEST(MapByJsonTagTest, ATimeTakesRfc3339Text) {
  models::PlayPatch p = Stored();
  ASSERT_TRUE(MapByJsonTag(p, Changes(R"({"created_at":"2021-03-04T05:06:07Z"})")).ok());
  ASSERT_TRUE(p.created_at.has_value());
  EXPECT_FALSE(p.created_at->IsZero());
}

TEST(MapByJsonTagTest, AValueThatDoesNotFitItsFieldFailsAndChangesNothing) {
  // The first case pairs a valid title with a bad play_number, which shows that a change accepted
  // on the working copy is dropped as well when a later key fails.
  const char* kCases[] = {
      R"({"title":"ok","play_number":"4"})",      // text into a number
      R"({"play_number":1.5})",                   // not a whole number
      R"({"play_number":1.0})",                   // written as a fraction
      R"({"play_number":18446744073709551615})",  // beyond int64
      R"({"title":7})",                           // number into a text
      R"({"favorite":"true"})",                   // text into a flag
      R"({"created_at":"yesterday"})",            // not RFC 3339
      R"({"deleted":[true]})",                    // list into a flag
  };
  for (const char* c : kCases) {
    SCOPED_TRACE(c);
    models::PlayPatch p = Stored();
    const apperrors::Status s = MapByJsonTag(p, Changes(c));
    EXPECT_EQ(apperrors::Code::kInvalidArgument, s.code());
    EXPECT_FALSE(s.message().empty());
    EXPECT_EQ(Stored(), p);
  }
}

TEST(ParseJsonExactTest, KeepsIntegersExactAndRefusesHugeNumbers) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so reading it back unchanged as an
  // unsigned integer shows that integers are not parsed through floating point.
  auto tree = mapdecode::ParseJsonExact(R"({"a":9007199254740993,"b":2.5})");
  ASSERT_TRUE(tree.ok());
  const auto* a = tree->object_if()->at("a").uint_if();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(9007199254740993u, *a);
  // 1e999 overflows a double, so the parse fails instead of storing infinity.
  EXPECT_FALSE(mapdecode::ParseJsonExact(R"({"a":1e999})").ok());
  EXPECT_FALSE(mapdecode::ParseJsonExact(R"({"a":)").ok());
}

}  // namespace
}  // namespace patcher
