/*
 * Turns stored documents, document lists and name lists into compact relaxed extended JSON text
 * for log lines. ToJson walks a document recursively and writes kRedacted in place of each
 * non-null value under a key IsSecretKey flags, and in place of the "value" of a document whose
 * "name" is "s3Credentials". Doubles JSON cannot hold, dates, ObjectIds and binaries get
 * extended-JSON wrappers. Dump serializes the result and passes it to logging::Excerpt.
 */
#include "db/log_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace db::internal {
namespace {

using nlohmann::ordered_json;

constexpr const char* kRedacted = "[redacted]";

// Standard alphabet with "=" padding: each whole 3-byte group becomes 4 characters, so bytes 00 01
// 02 give "AAEC", and empty input gives "".
std::string Base64(const std::string& data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Testing i + 2 < size, not i < size - 2, avoids unsigned wraparound on inputs shorter than two
  // bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One leftover byte yields two characters and "==", two leftover bytes yield three and "="; no
  // leftover adds nothing.
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

ordered_json DateJson(int64_t ms) {
  // Relaxed form: ISO-8601 for years 1970 to 9999, else the number.
  if (ms >= 0 && ms < 253402300800000) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char frac[8] = "";
    // The fraction appears only when nonzero: 1500 gives "1970-01-01T00:00:01.500Z", 1000 gives
    // "1970-01-01T00:00:01Z".
    if (ms % 1000) std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
    return {{"$date", std::string(buf) + frac + "Z"}};
  }
  return {{"$date", {{"$numberLong", std::to_string(ms)}}}};
}

ordered_json ToJson(const bsondoc::Value& v);

ordered_json ToJson(const bsondoc::Document& doc) {
  ordered_json j = ordered_json::object();
  // The stored storage credentials are an application setting whose value
  // is their JSON text.
  const bsondoc::Value* name = doc.Find("name");
  // A missing or non-string "name" turns credential handling off for this document only; nested
  // documents decide for themselves.
  bool credentials_setting = name && name->string_if() && *name->string_if() == "s3Credentials";
  for (const auto& [key, value] : doc) {
    bool secret = IsSecretKey(key) || (credentials_setting && key == "value");
    // Null secrets stay null, so the line still shows that the key was unset.
    j[key] = secret && !value.is_null() ? ordered_json(kRedacted) : ToJson(value);
  }
  return j;
}

ordered_json ToJson(const bsondoc::Value& v) {
  using T = bsondoc::Value::Type;
  switch (v.type()) {
    case T::kNull:
      return nullptr;
    case T::kBool:
      return *v.bool_if();
    case T::kInt32:
      return *v.int32_if();
    case T::kInt64:
      return *v.int64_if();
    case T::kDouble: {
      double d = *v.double_if();
      // NaN and infinities are not valid JSON numbers, so they are written as extended-JSON
      // strings.
      if (std::isnan(d)) return {{"$numberDouble", "NaN"}};
      if (std::isinf(d)) return {{"$numberDouble", d > 0 ? "Infinity" : "-Infinity"}};
      return d;
    }
    case T::kString:
      return *v.string_if();
    case T::kDateTime:
      return DateJson(v.datetime_if()->ms);
    case T::kDocument:
      return ToJson(*v.document_if());
    case T::kArray: {
      ordered_json a = ordered_json::array();
      for (const auto& item : *v.array_if()) a.push_back(ToJson(item));
      return a;
    }
    case T::kObjectId:
      return {{"$oid", v.objectid_if()->Hex()}};
    case T::kBinary: {
      char subtype[4];
      std::snprintf(subtype, sizeof subtype, "%02x", v.binary_if()->subtype);
      return {{"$binary", {{"base64", Base64(v.binary_if()->data)}, {"subType", subtype}}}};
    }
  }
  // Reached only for a type outside the cases above.
  return nullptr;
}

// A line carries the first kilobyte of a document and its length, never a
// whole document of any size.
std::string Dump(const ordered_json& j) {
  // Compact output; invalid UTF-8 in strings is replaced instead of making dump throw.
  return logging::Excerpt(j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  // The last part of a dotted path ("trades.$.token") names the value.
  size_t dot = key.rfind('.');
  // For example "trades.$.token" is checked as "token"; a key ending in a dot leaves an empty
  // name, which matches nothing.
  if (dot != std::string_view::npos) key = key.substr(dot + 1);
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Matched as parts of the name, so that every stored form of a password,
  // token or secret key ("currentpassword", "s3sessiontoken") is covered.
  static const char* const kSecretMarks[] = {"password", "token", "secret"};
  return std::any_of(std::begin(kSecretMarks), std::end(kSecretMarks),
                     [&](const char* mark) { return lower.find(mark) != std::string::npos; });
}

std::string LogText(const bsondoc::Document& doc) { return Dump(ToJson(doc)); }

std::string LogText(const std::optional<bsondoc::Document>& doc) {
  // An absent document logs as the bare word null, not as an empty object.
  return doc ? LogText(*doc) : "null";
}

std::string LogText(const std::vector<bsondoc::Document>& docs) {
  ordered_json a = ordered_json::array();
  for (const auto& d : docs) a.push_back(ToJson(d));
  return Dump(a);
}

std::string LogText(const std::vector<std::string>& names) {
  ordered_json a = ordered_json::array();
  for (const auto& n : names) a.push_back(n);
  return Dump(a);
}

}  // namespace db::internal
