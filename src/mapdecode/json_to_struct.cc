/*
 * Implements the time hook and the text-reading and logging helpers that the templates in
 * json_to_struct.h call. ReadObjectText parses with doubles and accepts only an object or null.
 * ReadStrictText parses with exact integers for the strict reader. The log helpers record failures
 * with the body's length but never its text. JsonKindName supplies the kind words used in failure
 * messages, and WithDoubleNumbers turns an exact-number tree back into one that holds only
 * doubles.
 */
#include "mapdecode/json_to_struct.h"

#include <string>

#include "logging/log.h"
#include "mapdecode/internal/convert.h"
#include "mapdecode/internal/json_reader.h"

namespace mapdecode {

apperrors::Result<HookResult> MapdecodeDecodeTime(const Target& val, const Value& data) {
  // A target that is not a time point goes back to the decoder untouched through Keep.
  if (!val.is_time()) return HookResult::Keep();
  if (const std::string* text = data.string_if()) {
    if (!val.SetTime(*text)) {  // SetTime leaves the zero time
      // The message quotes the text, so "2016-11-30" gives: parsing time "2016-11-30": not an RFC
      // 3339 date-time.
      return apperrors::Status::InvalidArgument("parsing time \"" + *text +
                                                "\": not an RFC 3339 date-time");
    }
    return HookResult::Handled();
  }
  // Numbers, objects and any other non-string data that reach the hook give the zero time and
  // still count as handled, with no failure.
  val.SetZeroTime();
  return HookResult::Handled();
}

namespace internal {

apperrors::Result<Value> ReadObjectText(std::string_view data) {
  auto tree = ParseJson(data);
  // Null passes as ok so that JSONToStruct can treat it as nothing to fill. A parse failure keeps
  // its own error and is not replaced by the kind error.
  if (tree.ok() && !tree->is_null() && tree->object_if() == nullptr) {
    tree = apperrors::Status::InvalidArgument("cannot unmarshal " + JsonKindName(*tree) +
                                              " into an object");
  }
  // Whichever error the tree holds, parse or kind, is logged here once.
  if (!tree.ok()) logging::Error("utils.JsonToStruct Unmarshal failed ", tree.status());
  return tree;
}

apperrors::Result<Value> ReadStrictText(std::string_view data) {
  auto tree = ReadJson(data, NumberMode::kExact);
  if (!tree.ok()) LogStrictFailure(data, tree.status());
  return tree;
}

void LogStrictFailure(std::string_view data, const apperrors::Status& status) {
  logging::WithFields({{"length", logging::V(data.size())}})
      .Error("utils.JsonToStruct Unmarshal failed ", status);
}

void LogCreateDecoderFailed(const apperrors::Status& status) {
  logging::Error("utils.JsonToStruct create decoder failed ", status);
}

std::string JsonKindName(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kInt:
      // Numbers carry their value in the message, so an int 5 gives "number 5".
      return "number " + std::to_string(*v.int_if());
    case Value::Type::kUint:
      return "number " + std::to_string(*v.uint_if());
    case Value::Type::kDouble:
      return "number " + FormatDouble(*v.double_if());
    case Value::Type::kString:
      return "string";
    case Value::Type::kList:
      return "array";
    case Value::Type::kObject:
      return "object";
  }
  return "value";
}

// Recursively casts every int and uint, inside lists and objects too, to double, and returns other
// values as they are. A uint64 above 2^53 can lose precision in the cast.
Value WithDoubleNumbers(const Value& v) {
  switch (v.type()) {
    case Value::Type::kInt:
      return Value(static_cast<double>(*v.int_if()));
    case Value::Type::kUint:
      return Value(static_cast<double>(*v.uint_if()));
    case Value::Type::kList: {
      Value::List out;
      out.reserve(v.list_if()->size());
      for (const auto& e : *v.list_if()) out.push_back(WithDoubleNumbers(e));
      return out;
    }
    case Value::Type::kObject: {
      Value::Object out;
      for (const auto& [k, e] : *v.object_if()) out.emplace(k, WithDoubleNumbers(e));
      return out;
    }
    default:
      return v;
  }
}

}  // namespace internal
}  // namespace mapdecode
