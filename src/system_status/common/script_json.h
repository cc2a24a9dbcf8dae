// Decoding a status script's JSON output into its record, for the probe
// modules' source files only (it brings in the JSON library). A record
// type R is decoded by a function `Status DecodeJson(const nlohmann::json&,
// R&)` found next to R. A record's key takes the member under exactly that
// key, else the first whose key equals it ignoring letter case. JSON null
// leaves the record as it is; keys the record does not have are ignored; a
// value of the wrong kind is an error.
// Stateless; safe for concurrent use.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "apperrors/status.h"
#include "system_status/common/scripts.h"

namespace system_status::common {

// Parses the whole text as one JSON value.
apperrors::Status ParseJson(std::string_view text, nlohmann::json* out);

// Fails unless the value is an object or null.
apperrors::Status ExpectObject(const nlohmann::json& j, std::string_view record);
// Sets `out` from the key's member when present (null leaves it); fails
// when the value is of another kind.
apperrors::Status DecodeField(const nlohmann::json& obj, const char* key, std::string& out);
apperrors::Status DecodeField(const nlohmann::json& obj, const char* key, bool& out);

// A list of records: null gives an empty list.
template <class R>
apperrors::Status DecodeJson(const nlohmann::json& j, std::vector<R>& out) {
  if (j.is_null()) {
    out.clear();
    return apperrors::Status::Ok();
  }
  if (!j.is_array()) {
    return apperrors::Status::InvalidArgument(std::string("json: cannot decode ") + j.type_name() +
                                              " into a list");
  }
  std::vector<R> items(j.size());
  for (size_t i = 0; i < j.size(); ++i) RETURN_IF_ERROR(DecodeJson(j[i], items[i]));
  out = std::move(items);
  return apperrors::Status::Ok();
}

// Runs the script and decodes its output into `record`.
template <class R>
apperrors::Status SHExec(std::string_view name, R& record,
                         const std::vector<std::string>& arguments = {}) {
  ASSIGN_OR_RETURN(std::string output, RunScript(name, arguments));
  nlohmann::json j;
  RETURN_IF_ERROR(ParseJson(output, &j));
  return DecodeJson(j, record);
}

}  // namespace system_status::common
