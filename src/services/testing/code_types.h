// Test code types of sport 1 for the export and its CSV files: every code
// column's codes, an "Angle" code type, a code without abbreviation, a code
// id held by two code types (the first one counts), and the file holding
// the hand-built CSV files.
#pragma once

#include <string>

#include "models/accounts.h"

namespace services::testing {

inline models::Code MakeCode(int64_t id, std::string name, std::string abbreviation,
                             int64_t code_type_id) {
  return models::Code{.id = id,
                      .name = std::move(name),
                      .abbreviation = std::move(abbreviation),
                      .code_type_id = code_type_id,
                      .order = id};
}

inline models::Code_Type MakeCodeType(int64_t id, std::string name,
                                      std::vector<models::Code> codes) {
  return models::Code_Type{
      .id = id, .name = std::move(name), .sport_id = 1, .codes = std::move(codes)};
}

// Angle codes: 81 "Sideline", 82 "End Zone", 83 "Tight/Wide", 84 unnamed.
inline constexpr int64_t kSideline = 81;
inline constexpr int64_t kEndZone = 82;
inline constexpr int64_t kTightWide = 83;
inline constexpr int64_t kUnnamedAngle = 84;

inline models::Code_Types SportCodeTypes() {
  return {
      MakeCodeType(1, "Down",
                   {MakeCode(1, "1st", "1", 1), MakeCode(2, "2nd", "2", 1),
                    MakeCode(3, "3rd", "3", 1), MakeCode(4, "4th", "4", 1)}),
      MakeCodeType(2, "Distance", {MakeCode(12, "Long", "L", 2), MakeCode(13, "Short", "S", 2)}),
      MakeCodeType(3, "Squad",
                   {MakeCode(21, "Offense", "O", 3), MakeCode(22, "Defense", "D", 3),
                    MakeCode(23, "Special Teams", "S", 3)}),
      MakeCodeType(4, "Play Type",
                   {MakeCode(31, "Run", "R", 4), MakeCode(32, "Pass", "P", 4),
                    MakeCode(35, "Screen", "", 4)}),
      MakeCodeType(5, "Hash", {MakeCode(41, "Left", "L", 5), MakeCode(42, "Middle", "M", 5)}),
      MakeCodeType(6, "Direction", {MakeCode(51, "Right", "R", 6)}),
      MakeCodeType(7, "Offensive Strength", {MakeCode(61, "Left", "L", 7)}),
      MakeCodeType(8, "Defensive Strength", {MakeCode(71, "Right", "R", 8)}),
      MakeCodeType(
          9, "Angle",
          {MakeCode(kSideline, "Sideline", "SL", 9), MakeCode(kEndZone, "End Zone", "EZ", 9),
           MakeCode(kTightWide, "Tight/Wide", "TW", 9), MakeCode(kUnnamedAngle, "", "", 9)}),
      MakeCodeType(10, "Misc", {MakeCode(90, "First", "F1", 10)}),
      MakeCodeType(11, "Other", {MakeCode(90, "Second", "F2", 11)}),
  };
}

// The hand-built CSV file `name` of the source tree's test data.
inline std::string GoldenCsvPath(const std::string& name) {
  return std::string(LV_SOURCE_DIR) + "/src/services/testdata/hudl/" + name;
}

}  // namespace services::testing
