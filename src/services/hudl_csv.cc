/*
 * Builds Hudl export rows from plays and writes them as a CSV file. createExportRecordSet puts the
 * header from createPlayToCSVHeaders first, then one convertPlayToCSVEntry row per play. Each row
 * resolves code ids through codeTypeString and bounds numbers through nullableInt, so unset or
 * out-of-range values become empty fields. EncodeCsv joins fields through EncodeCsvField.
 * writeToCSVFile writes that text to a uniquely named temporary file beside the target, syncs and
 * closes it, renames it over the target, and unlinks the temporary on any failure.
 */
#include "services/hudl_csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "utils/file_descriptor.h"
#include "utils/files.h"
#include "utils/os_error.h"
#include "utils/utf8.h"

namespace services {
namespace {

// Column names in column order.
constexpr const char* kColumns[kCsvColumns] = {
    "Play Number",
    "Down",
    "Distance",
    "Squad",
    "Series",
    "Play Type",
    "Quarter",
    "Yardline",
    "Play Hash",
    "Play Direction",
    "Offensive Strength",
    "Defensive Strength",
    "Gain Loss",
    "Penalty",
    "Blitz",
    "PlayerNumber",
    "Favorite",
    "Favorite 2",
    "Favorite 3",
    "Favorite 4",
    "Title",
    "Notes",
    "Play Name",
    "Formation",
    "Personnel",
};

// Flags are always written as "YES" or "NO", never empty.
std::string YesNo(bool flag) { return flag ? "YES" : "NO"; }

// Only -50 is special; any other value goes through nullableInt with -55..55, so -35 gives "-35"
// and 56 gives "".
std::string Yardline(std::optional<int64_t> yardline) {
  // Hudl writes midfield without a side.
  if (yardline && *yardline == -50) return "50";
  return nullableInt(yardline, -55, 55);
}

// Line feeds become spaces and carriage returns stay, so "x\r\ny" becomes "x\r y", which
// EncodeCsvField then quotes because of the CR.
std::string Notes(const std::optional<std::string>& notes) {
  std::string out = notes.value_or("");
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

// The exact field "\." is quoted, but "\.\." is not. Leading white space is judged on the first
// UTF-8 code point, and a sequence that decodes to length 0 is not treated as white space.
bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const utils::CodePoint first = utils::FirstCodePoint(field);
  return first.length != 0 && utils::IsWhiteSpace(first.value);
}

// Loops because write may accept fewer bytes than asked. EINTR retries the same slice; any other
// error returns a status naming the path.
apperrors::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::ErrnoStatus("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return apperrors::Status::Ok();
}

// A new file beside `path` that no other writer uses.
apperrors::Result<std::pair<std::string, int>> CreateTemporaryBeside(const std::string& path) {
  // The process id plus a shared counter makes names differ across threads and processes. O_EXCL
  // refuses an existing file with EEXIST, which moves on to the next name. Any other error, such
  // as a missing folder, stops at once. After 16 collisions the last EEXIST is returned.
  static std::atomic<uint64_t> counter{0};
  int last_error = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = path + utils::kCopyTemporaryMark + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(std::move(name), fd);
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return utils::ErrnoStatus("open", path, last_error);
}

}  // namespace

std::unordered_map<std::string, std::string> hudlMapper() {
  return {
      {"Play Number", "Play #"},
      {"Down", "DN"},
      {"Distance", "Dist"},
      {"Squad", "ODK"},
      {"Series", "Series"},
      {"Quarter", "QTR"},
      {"Yardline", "Yard Ln"},
      {"Play Hash", "Hash"},
      {"Play Direction", "Play Dir"},
      {"Offensive Strength", "Off Str"},
      {"Defensive Strength", "Def Str"},
      {"Gain Loss", "Gn/Ls"},
      {"Penalty", "Penalty"},
      {"Blitz", "Blitz"},
      {"PlayerNumber", "KEY PLAYER"},
      {"Favorite", "Favorite"},
      {"Favorite 2", "Favorite 2"},
      {"Favorite 3", "Favorite 3"},
      {"Favorite 4", "Favorite 4"},
      {"Title", "Title"},
      {"Notes", "Notes"},
      {"Play Name", "Off Play"},
      {"Formation", "Formation"},
      {"Personnel", "Personnel"},
  };
}

// e.g. ("Down", "hudl") gives "DN", ("Down", "xml") gives "Down", and ("Play Type", "hudl") gives
// "Play Type", since the map lacks it.
std::string columnHeader(std::string_view name, std::string_view format) {
  if (format != kHudlFormat) return std::string(name);
  const auto map = hudlMapper();
  const auto it = map.find(std::string(name));
  return it == map.end() ? std::string(name) : it->second;
}

CsvRecord createPlayToCSVHeaders(std::string_view format) {
  CsvRecord headers;
  headers.reserve(kCsvColumns);
  for (const char* name : kColumns) headers.push_back(columnHeader(name, format));
  return headers;
}

// Scans every code type, not only the one matching the column, so the first code with that id wins
// wherever it sits. Code types without codes are skipped.
std::string codeTypeString(std::optional<int64_t> code_id, const models::Code_Types& code_types,
                           bool abbreviation) {
  if (!code_id) return "";
  for (const models::Code_Type& code_type : code_types) {
    if (!code_type.codes) continue;
    for (const models::Code& code : *code_type.codes) {
      if (code.id == *code_id) return abbreviation ? code.abbreviation : code.name;
    }
  }
  return "";
}

// Both bounds are inclusive: 110 with 1..110 gives "110"; 0 gives "".
std::string nullableInt(std::optional<int64_t> value, int64_t low, int64_t high) {
  if (!value || *value < low || *value > high) return "";
  return std::to_string(*value);
}

// A distance_to_go that is set is used even when nullableInt empties it; distance_id is read only
// when distance_to_go is unset.
CsvRecord convertPlayToCSVEntry(const models::Play& play, const models::Code_Types& code_types) {
  const auto abbreviation = [&](std::optional<int64_t> id) {
    return codeTypeString(id, code_types, true);
  };
  // A distance typed as a number wins over the distance code, even when
  // the number is out of range.
  std::string distance = play.distance_to_go ? nullableInt(play.distance_to_go, 1, 110)
                                             : abbreviation(play.distance_id);
  // Hudl calls special teams "K".
  std::string squad = abbreviation(play.squad_id);
  // Applies only to the squad column; the same "S" abbreviation in other columns stays.
  if (squad == "S") squad = "K";
  // The order must match kColumns so each text sits under its header.
  return {
      std::to_string(play.play_number),
      abbreviation(play.down_id),
      std::move(distance),
      std::move(squad),
      std::to_string(play.series),
      codeTypeString(play.play_type_id, code_types, false),
      nullableInt(play.quarter, 1, 5),
      Yardline(play.yardline),
      abbreviation(play.play_hash_id),
      abbreviation(play.play_direction_id),
      abbreviation(play.offensive_strength_id),
      abbreviation(play.defensive_strength_id),
      nullableInt(play.gain_loss, -110, 110),
      YesNo(play.penalty),
      YesNo(play.blitz),
      nullableInt(play.player_number, 0, 99),
      YesNo(play.favorite),
      YesNo(play.favorite2),
      YesNo(play.favorite3),
      YesNo(play.favorite4),
      play.title.value_or(""),
      Notes(play.notes),
      play.play_name.value_or(""),
      play.formation.value_or(""),
      play.personnel.value_or(""),
  };
}

CsvRecordSet createExportRecordSet(std::string_view format, const models::Plays& plays,
                                   const models::Code_Types& code_types) {
  CsvRecordSet records;
  // One extra slot for the header record.
  records.reserve(plays.size() + 1);
  records.push_back(createPlayToCSVHeaders(format));
  for (const models::Play& play : plays) records.push_back(convertPlayToCSVEntry(play, code_types));
  return records;
}

std::string EncodeCsvField(std::string_view field) {
  if (!NeedsQuotes(field)) return std::string(field);
  std::string out;
  // Room for the two surrounding quotes; doubled quotes may grow it further.
  out.reserve(field.size() + 2);
  out.push_back('"');
  for (char c : field) {
    // A quote inside a quoted field is written twice, so a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Fields are joined by ",", and every record, the last included, ends with a single "\n".
std::string EncodeCsv(const CsvRecordSet& records) {
  std::string out;
  for (const CsvRecord& record : records) {
    for (size_t i = 0; i < record.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += EncodeCsvField(record[i]);
    }
    out.push_back('\n');
  }
  return out;
}

// The temporary sits in the same folder, so the rename replaces the file at path in one step.
apperrors::Status writeToCSVFile(const std::string& path, const CsvRecordSet& records) {
  ASSIGN_OR_RETURN(auto created, CreateTemporaryBeside(path));
  const std::string temporary = created.first;
  utils::FileDescriptor out(created.second);
  apperrors::Status status = WriteAll(out.get(), EncodeCsv(records), temporary);
  // Syncs before the rename so the new content is on disk before it replaces the old file.
  if (status.ok() && ::fsync(out.get()) != 0) status = utils::ErrnoStatus("sync", temporary, errno);
  // A close error is recorded only if nothing failed earlier, so the first error is the one
  // returned.
  if (out.Close() != 0 && status.ok()) status = utils::ErrnoStatus("close", temporary, errno);
  if (status.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    status = utils::ErrnoStatus("rename", path, errno);
  }
  // Removes the temporary on any failure; after a successful rename that name no longer exists.
  if (!status.ok()) ::unlink(temporary.c_str());
  return status;
}

}  // namespace services
