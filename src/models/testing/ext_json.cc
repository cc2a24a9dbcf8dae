/*
 * Renders a database document or value as canonical extended JSON for tests. Null, booleans,
 * strings, documents and arrays map straight to JSON. Numbers, dates, object ids and binaries
 * become one-key wrapper objects such as {"$numberInt":"5"}, with the value as text. Write
 * dispatches on the value's type and recurses through WriteDoc and array elements. Each ExtJson
 * overload fills a fresh writer and takes its text.
 */
#include "models/testing/ext_json.h"

#include <cmath>

#include "models/json_writer.h"

namespace models::testing {
namespace {

// Declared ahead because WriteDoc and Write call each other for nested documents.
void Write(JsonWriter& w, const bsondoc::Value& v);

void WriteTyped(JsonWriter& w, const char* type, const std::string& text) {
  w.BeginObject();
  w.Key(type);
  w.String(text);
  w.EndObject();
}

void WriteDoc(JsonWriter& w, const bsondoc::Document& d) {
  w.BeginObject();
  // Keys are written in the document's own order, so two documents with the same fields in a
  // different order give different texts.
  for (const auto& [k, v] : d) {
    w.Key(k);
    Write(w, v);
  }
  w.EndObject();
}

void Write(JsonWriter& w, const bsondoc::Value& v) {
  using T = bsondoc::Value::Type;
  switch (v.type()) {
    case T::kNull:
      w.Null();
      break;
    case T::kBool:
      w.Bool(*v.bool_if());
      break;
    case T::kInt32:
      WriteTyped(w, "$numberInt", std::to_string(*v.int32_if()));
      break;
    case T::kInt64:
      WriteTyped(w, "$numberLong", std::to_string(*v.int64_if()));
      break;
    case T::kDouble: {
      double d = *v.double_if();
      std::string s = FormatJsonDouble(d);
      // When the formatted text has neither a point nor an exponent, for example "2", a finite
      // value gets ".0" appended, giving "2.0", so it reads as a double. Non-finite texts are left
      // as they are.
      if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
      WriteTyped(w, "$numberDouble", s);
      break;
    }
    case T::kString:
      w.String(*v.string_if());
      break;
    case T::kDateTime:
      w.BeginObject();
      w.Key("$date");
      // A date nests a $numberLong of its milliseconds inside $date, for example
      // {"$date":{"$numberLong":"0"}} for the Unix epoch.
      WriteTyped(w, "$numberLong", std::to_string(v.datetime_if()->ms));
      w.EndObject();
      break;
    case T::kDocument:
      WriteDoc(w, *v.document_if());
      break;
    case T::kArray:
      w.BeginArray();
      for (const auto& e : *v.array_if()) Write(w, e);
      w.EndArray();
      break;
    case T::kObjectId:
      WriteTyped(w, "$oid", v.objectid_if()->Hex());
      break;
    case T::kBinary:
      WriteTyped(w, "$binary", v.binary_if()->data);
      break;
  }
}

}  // namespace

std::string ExtJson(const bsondoc::Document& doc) {
  JsonWriter w;
  WriteDoc(w, doc);
  return w.Take();
}

std::string ExtJson(const bsondoc::Value& value) {
  JsonWriter w;
  Write(w, value);
  return w.Take();
}

}  // namespace models::testing
