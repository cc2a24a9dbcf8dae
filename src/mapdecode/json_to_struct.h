// JSON text to records: the service's one way of filling a record from a
// JSON text (request bodies, remote answers, stored settings texts), by the
// records' JSON keys or, for form records, by their `jpath` tags; and the
// strict reading of PATCH answers.
// No state: every function is safe for concurrent use.
#pragma once

#include <string_view>

#include "apperrors/status.h"
#include "mapdecode/decoder.h"
#include "mapdecode/internal/flat_impl.h"
#include "mapdecode/path.h"
#include "mapdecode/value.h"

namespace mapdecode {

namespace internal {
// Reads the text as an object or null; logs "utils.JsonToStruct Unmarshal
// failed " with the reader's error for any other text.
apperrors::Result<Value> ReadObjectText(std::string_view data);
// Reads the text with exact integers; logs the failure with the field
// "length" holding the text's length in bytes.
apperrors::Result<Value> ReadStrictText(std::string_view data);
// The text itself is never logged: it may be a client's body that holds a
// password or a key.
void LogStrictFailure(std::string_view data, const apperrors::Status& status);
void LogCreateDecoderFailed(const apperrors::Status& status);
}  // namespace internal

// The time hook of the decoders (a CustomDecodeHookFunc): a time point
// target takes RFC 3339 text (a text that is not RFC 3339 gives the zero time
// and the parser's failure) and the zero time from any other value; nothing
// more is done with it. Every other target, std::optional of a time point
// included, is left to the decoder.
apperrors::Result<HookResult> MapdecodeDecodeTime(const Target& val, const Value& data);

// Fills *structure from a tree whose top is an object, with the time hook,
// by JSON keys (use_jpath false) or by `jpath` tags. Fields whose values do
// not fit are left as the decoders leave them; the call still succeeds. Fails
// only by key when structure is null ("result must be addressable (a
// pointer)", logged as "utils.JsonToStruct create decoder failed ").
template <class T>
apperrors::Status MapToStruct(const Value& doc_map, T* structure, bool use_jpath) {
  DecoderConfig config;
  config.custom_decode_hook = &MapdecodeDecodeTime;
  config.result = Target::Of(structure);
  config.tag_name = "json";
  if (use_jpath) {
    // The walk's outcome is not reported; a null record has nothing to fill.
    if (structure == nullptr) return apperrors::Status::Ok();
    const Decoder d = internal::DecoderAccess::Make(&config);
    d.DecodePath(doc_map, structure).IgnoreError();
    return apperrors::Status::Ok();
  }
  auto decoder = NewDecoder(&config);
  if (!decoder.ok()) {
    internal::LogCreateDecoderFailed(decoder.status());
    return decoder.status();
  }
  decoder->Decode(doc_map).IgnoreError();
  return apperrors::Status::Ok();
}

// Parses data and fills *structure as MapToStruct does. Fails (logged as
// "utils.JsonToStruct Unmarshal failed ", record untouched) only when data
// is neither a JSON object nor null; null fills nothing.
template <class T>
apperrors::Status JSONToStruct(std::string_view data, T* structure, bool use_jpath) {
  auto tree = internal::ReadObjectText(data);
  if (!tree.ok()) return tree.status();
  if (tree->is_null()) return apperrors::Status::Ok();
  return MapToStruct(*tree, structure, use_jpath);
}

// The strict reader for answers made of optional fields: fills *structure
// straight from data by JSON keys (exactly, else ignoring letter case; "-"
// keys never), where null empties an optional, a list or a map and leaves
// other fields alone, an optional receives a new value, a time point takes
// RFC 3339 text and integers must be whole numbers that fit. Text that is
// not JSON fills nothing; a value of the wrong kind is a failure, returned
// after the other fields are filled. Failures are logged as
// "utils.JsonToStruct Unmarshal failed " with the field "length" (the
// text's bytes; the text is never logged).
template <class T>
apperrors::Status JSONToFlatStruct(std::string_view data, T* structure) {
  auto tree = internal::ReadStrictText(data);
  if (!tree.ok()) return tree.status();
  internal::StrictRead read;
  if (structure == nullptr) {
    read.Fail("cannot unmarshal into a null record");
  } else {
    internal::ReadStrict(read, *tree, "", *structure);
  }
  if (read.first_error.empty()) return apperrors::Status::Ok();
  apperrors::Status status = apperrors::Status::InvalidArgument(read.first_error);
  internal::LogStrictFailure(data, status);
  return status;
}

// One value read into `out` by the strict reader's rules (JSONToFlatStruct
// above): null empties an optional, a list or a map and leaves other values
// alone; a value of the wrong kind fails with the reader's text naming
// `path`. Nothing is logged.
template <class T>
apperrors::Status ReadStrictValue(const Value& value, std::string_view path, T& out) {
  internal::StrictRead read;
  internal::ReadStrict(read, value, path, out);
  if (read.first_error.empty()) return apperrors::Status::Ok();
  return apperrors::Status::InvalidArgument(read.first_error);
}

}  // namespace mapdecode
