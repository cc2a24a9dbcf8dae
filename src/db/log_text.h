// Internal to the db module: the text of a document, a list or a sort order
// as a failure line's field carries it: compact relaxed extended JSON, with
// the values of secret keys (passwords, API and session tokens, storage
// secret keys and session tokens, the stored storage credentials) written
// as "[redacted]", cut to its first kilobyte and its length when longer
// (logging::Excerpt).
// Pure functions: safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bsondoc/value.h"

namespace db::internal {

std::string LogText(const bsondoc::Document& doc);
std::string LogText(const std::optional<bsondoc::Document>& doc);  // "null" when absent
std::string LogText(const std::vector<bsondoc::Document>& docs);
std::string LogText(const std::vector<std::string>& names);

// True for a key whose value never goes into a log line.
bool IsSecretKey(std::string_view key);

}  // namespace db::internal
