/*
 * Checks the Hudl export against hand-built golden files and checks its parts directly. Each
 * golden test builds plays with chosen fields, writes them through createExportRecordSet and
 * writeToCSVFile, and compares the bytes. The cases cover every column set, unset fields and range
 * limits, code lookup across code types, and CSV quoting. Further tests cover per-field encoding,
 * header names by format, replacing a file, and writing into a missing folder.
 */
#include "services/hudl_csv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "services/testing/code_types.h"
#include "utils/testing/test_dir.h"

namespace services {
namespace {

using services::testing::GoldenCsvPath;
using services::testing::SportCodeTypes;
using utils::testing::ReadAll;

// Only play_number is set; every other field keeps its default, so most columns test the unset
// case.
models::Play Numbered(int64_t n) {
  models::Play p;
  p.play_number = n;
  return p;
}

// Writes the plays' records for "hudl" and compares the file with the
// hand-built one, byte for byte.
void ExpectGolden(const std::string& golden, const models::Plays& plays) {
  SCOPED_TRACE(golden);
  utils::testing::TestDir dir;
  const std::string path = dir.Path("out.csv");
  ASSERT_TRUE(
      writeToCSVFile(path, createExportRecordSet(kHudlFormat, plays, SportCodeTypes())).ok());
  EXPECT_EQ(ReadAll(GoldenCsvPath(golden)), ReadAll(path));
}

TEST(HudlCsvTest, EveryColumnFilled) {
  models::Play a = Numbered(7);
  a.down_id = 3;
  a.distance_to_go = 10;
  a.distance_id = 13;  // the typed distance wins
  a.squad_id = 23;
  a.series = 4;
  a.play_type_id = 32;
  a.quarter = 2;
  a.yardline = -35;
  a.play_hash_id = 41;
  a.play_direction_id = 51;
  a.offensive_strength_id = 61;
  a.defensive_strength_id = 71;
  a.gain_loss = 12;
  a.penalty = true;
  a.blitz = true;
  a.player_number = 88;
  a.favorite = true;
  a.favorite3 = true;
  a.title = "Big gain";
  a.notes = "Left side";
  a.play_name = "Power";
  a.formation = "Trips";
  a.personnel = "11";

  models::Play b = Numbered(8);
  b.down_id = 1;
  b.distance_id = 12;
  b.squad_id = 21;
  b.series = 5;
  b.play_type_id = 31;
  // 5 is the top of the quarter range, so it is written.
  b.quarter = 5;
  // Midfield, written as "50".
  b.yardline = -50;
  b.play_hash_id = 42;
  b.play_direction_id = 51;
  b.offensive_strength_id = 61;
  b.defensive_strength_id = 71;
  // The lower bound of gain_loss, still written.
  b.gain_loss = -110;
  // 0 is inside player_number's range, so "0" is written, not an empty field.
  b.player_number = 0;
  b.title = "T";
  b.notes = "N";
  b.play_name = "P";
  b.formation = "F";
  b.personnel = "X";
  ExpectGolden("every_column.csv", {a, b});
}

TEST(HudlCsvTest, EmptyPlaysAndRanges) {
  // Nothing but the number: the code and number columns are empty.
  models::Play nothing = Numbered(1);

  models::Play outside = Numbered(2);
  outside.down_id = 999;       // no such code
  outside.distance_to_go = 0;  // set but out of range: the code is not used
  outside.distance_id = 12;
  outside.squad_id = 22;
  outside.series = 3;
  outside.play_type_id = 35;  // a name, although the abbreviation is empty
  // Quarter, yardline, gain_loss and player_number each lie just outside their ranges, so they are
  // written empty.
  outside.quarter = 6;
  outside.yardline = 56;
  outside.play_hash_id = 35;  // an empty abbreviation stays empty
  outside.gain_loss = -111;
  outside.player_number = 100;

  // Every number sits at its upper bound and is written.
  models::Play upper = Numbered(3);
  upper.distance_to_go = 110;
  upper.quarter = 1;
  upper.yardline = 55;
  upper.gain_loss = 110;
  upper.player_number = 99;

  // Quarter 0 and player -1 fall below their ranges and are empty; distance 1, yardline -55 and
  // gain_loss 0 are written.
  models::Play lower = Numbered(4);
  lower.distance_to_go = 1;
  lower.quarter = 0;
  lower.yardline = -55;
  lower.gain_loss = 0;
  lower.player_number = -1;
  ExpectGolden("empty_and_ranges.csv", {nothing, outside, upper, lower});
}

// Code ids are looked up in every code type, so a code from another type fills a column if its id
// matches.
TEST(HudlCsvTest, CodesByAbbreviationAndByNameAcrossCodeTypes) {
  models::Play a = Numbered(10);
  a.down_id = 13;  // a distance code in the down column
  a.distance_id = 90;
  a.squad_id = 23;
  a.play_type_id = 32;
  a.play_hash_id = 90;
  a.play_direction_id = 82;
  a.offensive_strength_id = 35;
  a.defensive_strength_id = 12;

  models::Play b = Numbered(11);
  b.down_id = 4;
  b.distance_id = 13;  // "S" becomes "K" in the squad column only
  b.squad_id = 22;
  b.play_type_id = 90;
  ExpectGolden("codes.csv", {a, b});
}

// A trailing space alone ("trail ") is not quoted; a leading one (" lead") is.
TEST(HudlCsvTest, QuotingCases) {
  models::Play a = Numbered(20);
  a.title = "He said \"go\"";
  a.notes = "left, then right";
  a.play_name = "\\.";
  a.formation = " lead";
  a.personnel = "trail ";

  models::Play b = Numbered(21);
  b.title = "\tTabbed";
  // Notes turns the line feed into a space, so this is written unquoted as "line one line two".
  b.notes = "line one\nline two";
  // play_name does not pass through Notes, so CR LF stays and the field is quoted.
  b.play_name = "a\r\nb";
  b.formation = "\u00a0wide";
  // Not exactly "\.", so it is written without quotes.
  b.personnel = "\\.x";

  models::Play c = Numbered(22);
  // Starts with a multibyte letter that is not white space, so no quotes.
  c.title = "\u00e9 start";
  c.notes = "x\r\ny";
  // Empty fields are never quoted.
  c.play_name = "";
  c.formation = ",";
  c.personnel = "\"";
  ExpectGolden("quoting.csv", {a, b, c});
}

TEST(HudlCsvTest, FieldEncoding) {
  // Leading white space covers non-ASCII space code points decoded from UTF-8; a trailing space, a
  // lone "." and undecodable bytes stay unquoted.
  const struct {
    std::string field;
    std::string want;
  } kCases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"a\"b", "\"a\"\"b\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {" a", "\" a\""},
      {"\ta", "\"\ta\""},
      {"\u3000a", "\"\u3000a\""},
      {"\u2003a", "\"\u2003a\""},
      {"a ", "a "},
      {"\\.", "\"\\.\""},
      {"\\.\\.", "\\.\\."},
      {".", "."},
      {"\xff", "\xff"},
      {"\xc2", "\xc2"},  // a cut-off sequence is no white space
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.want, EncodeCsvField(c.field));
  }
}

TEST(HudlCsvTest, HeadersByFormat) {
  const CsvRecord hudl = createPlayToCSVHeaders(kHudlFormat);
  ASSERT_EQ(kCsvColumns, hudl.size());
  EXPECT_EQ("Play #", hudl[0]);
  EXPECT_EQ("Play Type", hudl[5]);
  EXPECT_EQ("KEY PLAYER", hudl[15]);
  // 24 entries: every column except "Play Type".
  EXPECT_EQ(24u, hudlMapper().size());

  const CsvRecord other = createPlayToCSVHeaders("xml");
  ASSERT_EQ(kCsvColumns, other.size());
  EXPECT_EQ("Play Number", other[0]);
  EXPECT_EQ("PlayerNumber", other[15]);
  // Names the map lacks pass through even in the hudl format.
  EXPECT_EQ("Unknown", columnHeader("Unknown", kHudlFormat));
}

TEST(HudlCsvTest, WriteReplacesAFileAndLeavesNoTemporary) {
  utils::testing::TestDir dir;
  // The old content is longer than the new, so a leftover tail would show if the file were
  // overwritten in place.
  const std::string path = dir.Write("a.csv", "old content that is longer than the new one\n");
  ASSERT_TRUE(writeToCSVFile(path, {{"x", "y"}}).ok());
  EXPECT_EQ("x,y\n", ReadAll(path));
  // Only a.csv may remain; the temporary must have been renamed away.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(1, entries);
}

TEST(HudlCsvTest, WriteIntoAMissingFolderFails) {
  utils::testing::TestDir dir;
  // Opening the temporary fails with ENOENT, not EEXIST, so there are no retries and an error
  // status comes back.
  EXPECT_FALSE(writeToCSVFile(dir.Path("missing/a.csv"), {{"x"}}).ok());
}

}  // namespace
}  // namespace services
