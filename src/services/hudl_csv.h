// The Hudl CSV layout of an export: for one camera angle and camera, the
// header row and one row of 25 texts per play with the play's tags as
// Hudl's importer reads them, and the CSV encoding of those rows (",",
// every record ended by one line feed, quoting as RFC 4180 has it plus a
// leading white space and the field "\.").
// Plain functions without state; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apperrors/status.h"
#include "models/accounts.h"
#include "models/plays.h"

namespace services {

// One CSV record: one text per column.
using CsvRecord = std::vector<std::string>;
using CsvRecordSet = std::vector<CsvRecord>;

// The format the export writes; it selects Hudl's header names.
inline constexpr char kHudlFormat[] = "hudl";
inline constexpr size_t kCsvColumns = 25;

// Column name to Hudl header name, for the 24 columns that Hudl names
// differently or alike ("Play Type" is not among them). A fresh map each
// call.
std::unordered_map<std::string, std::string> hudlMapper();

// The Hudl header of `name` when `format` is "hudl" and the map holds the
// name; otherwise `name` unchanged.
std::string columnHeader(std::string_view name, std::string_view format);

// The 25 header texts, in column order, each through columnHeader.
CsvRecord createPlayToCSVHeaders(std::string_view format);

// The text of a play's code field: empty when `code_id` is not set;
// otherwise the first code, scanning the code types and their codes in list
// order, whose id equals it gives its abbreviation (`abbreviation` true) or
// its name. No such code: empty. An empty abbreviation stays empty.
std::string codeTypeString(std::optional<int64_t> code_id, const models::Code_Types& code_types,
                           bool abbreviation);

// Empty when `value` is not set or lies outside low..high (inclusive);
// otherwise the number in decimal.
std::string nullableInt(std::optional<int64_t> value, int64_t low, int64_t high);

// The 25 texts of one play's row.
CsvRecord convertPlayToCSVEntry(const models::Play& play, const models::Code_Types& code_types);

// The header record for `format`, then one record per play in the given
// order.
CsvRecordSet createExportRecordSet(std::string_view format, const models::Plays& plays,
                                   const models::Code_Types& code_types);

// One field as the CSV encoding writes it: in double quotes, with every
// double quote doubled, when it holds a comma, a double quote, a carriage
// return or a line feed, begins with a white-space character, or is exactly
// "\."; otherwise as it is.
std::string EncodeCsvField(std::string_view field);

// The records as one CSV text: fields joined by ",", each record ended by
// "\n".
std::string EncodeCsv(const CsvRecordSet& records);

// Writes the records' CSV text to `path` (mode 0666 less the process's
// file-creation mask), replacing a file there. The text is written under a
// temporary name beside `path` and renamed over it once flushed and
// closed, so a failure leaves no half-written file; it is returned.
apperrors::Status writeToCSVFile(const std::string& path, const CsvRecordSet& records);

}  // namespace services
