// Records for the decoders' tests and fuzz targets: several shapes of the
// field-description protocol (nested records, optionals, lists, maps, path
// tags, squashed and private fields) and a small time point type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mapdecode/decoder.h"
#include "mapdecode/value.h"
#include "models/fields.h"

namespace mapdecode::testing {

using models::FieldInfo;

// A point in time as RFC 3339 text gives it; TestTime{} is the zero time.
struct TestTime {
  // The defaults spell 0001-01-01T00:00:00 with no fraction and no offset, which is the zero time
  // that TestTime{} stands for.
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int nanos = 0;
  // Signed minutes as parsed from the offset: "-05:30" is stored as -330, and "Z" leaves 0.
  int offset_minutes = 0;
  // Compares every field, so two texts for the same instant with different offsets are unequal.
  friend bool operator==(const TestTime&, const TestTime&) = default;
};

// YYYY-MM-DDTHH:MM:SS, an optional fraction of 1 to 9 digits, then Z or
// +HH:MM / -HH:MM.
inline bool ParseTime(std::string_view s, TestTime* out) {
  // Cursor shared by both lambdas. Each successful read moves it forward, and any failed read
  // makes the whole parse return false.
  size_t i = 0;
  // Reads exactly n decimal digits into *v. It fails if fewer than n characters remain or any of
  // them is not a digit, so "2024" with n=4 gives 2024, but "20a4" fails.
  auto digits = [&](size_t n, int* v) {
    if (i + n > s.size()) return false;
    int x = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    *v = x;
    i += n;
    return true;
  };
  // Consumes one character only if it is exactly c.
  auto lit = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  // Filled locally and copied to *out only once the whole text is accepted, so *out is left
  // unchanged on every failure.
  TestTime t;
  // The && chain stops at the first mismatch. Each field needs exactly its digit count, so
  // "2024-1-05T..." is refused.
  if (!(digits(4, &t.year) && lit('-') && digits(2, &t.month) && lit('-') && digits(2, &t.day) &&
        lit('T') && digits(2, &t.hour) && lit(':') && digits(2, &t.minute) && lit(':') &&
        digits(2, &t.second))) {
    return false;
  }
  // Each part is checked only against its own range, so day 31 passes for any month. Seconds stop
  // at 59. Hours, minutes and seconds cannot be negative because digits() reads no sign.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 59) {
    return false;
  }
  // Each fraction digit is weighted by a scale that falls tenfold: ".5" adds 500000000 ns and
  // ".123" adds 123000000.
  if (lit('.')) {
    int n = 0;
    int scale = 100000000;
    // Stops after nine digits. A tenth digit stays unread and then fails the Z-or-offset test
    // below.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && n < 9) {
      t.nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
      ++n;
    }
    // A dot with no digit after it is refused.
    if (n == 0) return false;
  }
  // Z must be the last character. The offset stays 0.
  if (lit('Z')) return i == s.size() ? (*out = t, true) : false;
  // Without Z, a sign must follow.
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  const int sign = s[i] == '-' ? -1 : 1;
  ++i;
  int oh = 0, om = 0;
  // The offset must be exactly HH:MM and must end the text, with hours up to 23 and minutes up to
  // 59.
  if (!(digits(2, &oh) && lit(':') && digits(2, &om)) || i != s.size() || oh > 23 || om > 59) {
    return false;
  }
  // For example "+01:30" gives 90, and "-01:30" gives -90.
  t.offset_minutes = sign * (oh * 60 + om);
  *out = t;
  return true;
}

// The smallest nested record. Everything, WithEmbedded and PatchRecord each hold it, as a plain
// field, an optional, or a list element.
struct Inner {
  int64_t id = 0;
  std::string name;
  // The visitor is called once per field, in declaration order, with that field's FieldInfo and a
  // reference to the member.
  template <class V>
  void VisitFields(V&& v) {
    v(FieldInfo{"Id", "id", "id"}, id);
    v(FieldInfo{"Name", "name", "name"}, name);
  }
  // Defaulted equality lets tests compare decoded values with expected ones directly.
  friend bool operator==(const Inner&, const Inner&) = default;
};

// One field of each kind the decoders serve, matched by JSON key.
struct Everything {
  int64_t id = 0;
  // The integer fields run from 8 to 64 bits, signed and unsigned, so narrow targets sit beside
  // the 64-bit ones.
  int8_t small = 0;
  int32_t medium = 0;
  uint8_t tiny = 0;
  uint16_t port = 0;
  uint64_t big = 0;
  bool flag = false;
  double score = 0;
  float ratio = 0;
  std::string name;
  int64_t user_id = 0;  // no JSON tag: matched by its own name "User_id"
  std::optional<int64_t> opt_id;
  std::optional<std::string> opt_name;
  std::optional<bool> opt_flag;
  std::optional<double> opt_score;
  std::optional<Inner> opt_inner;
  std::optional<TestTime> opt_time;
  TestTime created_at;
  std::vector<int64_t> numbers;
  std::vector<std::string> words;
  std::vector<Inner> items;
  std::optional<std::vector<Inner>> maybe_items;
  std::map<std::string, int64_t> counts;
  // Map values are untyped Value trees, unlike counts, whose values must be int64.
  std::map<std::string, mapdecode::Value> meta;
  mapdecode::Value any;
  Inner inner;

  template <class V>
  void VisitFields(V&& v) {
    v(FieldInfo{"Id", "id", "id"}, id);
    v(FieldInfo{"Small", "small", "small"}, small);
    v(FieldInfo{"Medium", "medium", "medium"}, medium);
    v(FieldInfo{"Tiny", "tiny", "tiny"}, tiny);
    v(FieldInfo{"Port", "port", "port"}, port);
    v(FieldInfo{"Big", "big", "big"}, big);
    v(FieldInfo{"Flag", "flag", "flag"}, flag);
    v(FieldInfo{"Score", "score", "score"}, score);
    v(FieldInfo{"Ratio", "ratio", "ratio"}, ratio);
    v(FieldInfo{"Name", "name", "name"}, name);
    // The only field here whose second FieldInfo string is empty.
    v(FieldInfo{"User_id", "", "user_id"}, user_id);
    v(FieldInfo{"OptId", "opt_id", "opt_id"}, opt_id);
    v(FieldInfo{"OptName", "opt_name", "opt_name"}, opt_name);
    v(FieldInfo{"OptFlag", "opt_flag", "opt_flag"}, opt_flag);
    v(FieldInfo{"OptScore", "opt_score", "opt_score"}, opt_score);
    v(FieldInfo{"OptInner", "opt_inner", "opt_inner"}, opt_inner);
    v(FieldInfo{"OptTime", "opt_time", "opt_time"}, opt_time);
    v(FieldInfo{"CreatedAt", "created_at", "created_at"}, created_at);
    v(FieldInfo{"Numbers", "numbers", "numbers"}, numbers);
    v(FieldInfo{"Words", "words", "words"}, words);
    v(FieldInfo{"Items", "items", "items"}, items);
    v(FieldInfo{"MaybeItems", "maybe_items", "maybe_items"}, maybe_items);
    v(FieldInfo{"Counts", "counts", "counts"}, counts);
    // The only field here whose third string is "-" rather than the JSON key.
    v(FieldInfo{"Meta", "meta", "-"}, meta);
    v(FieldInfo{"Any", "any", "any"}, any);
    v(FieldInfo{"Inner", "inner", "inner"}, inner);
  }
};

// Embedded records: one squashed into the outer record, one not; and a
// field that decoders never write.
struct Base {
  std::string guid;
  int64_t revision = 0;
  template <class V>
  void VisitFields(V&& v) {
    v(FieldInfo{"Guid", "guid", "guid"}, guid);
    v(FieldInfo{"Revision", "revision", "revision"}, revision);
  }
};
struct WithEmbedded {
  Base base;
  Inner inner;
  // Starts as "kept", so a test can see that decoding left the kPrivate field alone.
  std::string secret = "kept";
  std::string title;
  template <class V>
  void VisitFields(V&& v) {
    // Both keys are empty and kSquash sits in the fifth slot. Inner below also has empty keys but
    // no flag, which gives the two embedded cases.
    v(FieldInfo{"Base", "", "", "", mapdecode::kSquash}, base);
    v(FieldInfo{"Inner", "", ""}, inner);
    v(FieldInfo{"secret", "secret", "secret", "", mapdecode::kPrivate}, secret);
    v(FieldInfo{"Title", "title", "title"}, title);
  }
};

// Form records filled by path.
struct EventForm {
  // Each field has a non-empty default (n0, g0, 7, 8), so a test can tell a field set from the
  // form apart from one left alone.
  std::string name = "n0";
  std::string guid = "g0";
  int64_t team_id = 7;
  int64_t event_type_id = 8;
  TestTime date;
  template <class V>
  void VisitFields(V&& v) {
    // The fourth string is the dotted path. Every field of this form lives under
    // "football_event.".
    v(FieldInfo{"Name", "name", "name", "football_event.name"}, name);
    v(FieldInfo{"Guid", "guid", "guid", "football_event.guid"}, guid);
    v(FieldInfo{"TeamId", "team_id", "team_id", "football_event.team_id"}, team_id);
    v(FieldInfo{"EventTypeId", "event_type_id", "event_type_id", "football_event.event_type_id"},
      event_type_id);
    v(FieldInfo{"Date", "date", "date", "football_event.date"}, date);
  }
};

// Its paths are bare field names with no prefix, unlike the other forms. VideoForm holds it as
// list elements.
struct RenditionForm {
  std::string guid;
  int64_t bitrate = 0;
  int64_t width = 0;
  std::string file_path;
  TestTime created_at;
  int64_t size = 0;
  template <class V>
  void VisitFields(V&& v) {
    v(FieldInfo{"Guid", "guid", "guid", "guid"}, guid);
    v(FieldInfo{"Bitrate", "bitrate", "bitrate", "bitrate"}, bitrate);
    v(FieldInfo{"Width", "width", "width", "width"}, width);
    v(FieldInfo{"File_path", "file_path", "file_path", "file_path"}, file_path);
    v(FieldInfo{"Created_at", "created_at", "created_at", "created_at"}, created_at);
    v(FieldInfo{"Size", "size", "size", "size"}, size);
  }
};

struct UserForm {
  std::string email = "e0";
  std::string password = "p0";
  template <class V>
  void VisitFields(V&& v) {
    // Both paths sit under "user." and both fields start non-empty, so an untouched field stays
    // visible.
    v(FieldInfo{"Email", "email", "email", "user.email"}, email);
    v(FieldInfo{"Password", "password", "password", "user.password"}, password);
  }
};

struct SubForm {
  std::string code;
  template <class V>
  void VisitFields(V&& v) {
    // Reached through VideoForm's sub and maybe_sub fields, which carry no path of their own.
    v(FieldInfo{"Code", "code", "code", "sub.code"}, code);
  }
};

struct VideoForm {
  std::string guid;
  std::vector<RenditionForm> renditions;
  // A list whose elements may each be absent, filled from the path "football_play_video.refs".
  std::vector<std::optional<RenditionForm>> rendition_refs;
  // Three levels deep ("a.b.c") and defaulted to d0, so a test can check both a deep hit and a
  // miss.
  std::string deep = "d0";
  std::string plain = "x0";              // no path: looked up under ""
  SubForm sub;                           // no path: walked from the same object
  std::optional<SubForm> maybe_sub;      // no path: kept only when its walk sets a field
  std::optional<int64_t> untouched_ref;  // no path: never filled
  // Elements stay untyped Value trees, read from the path "raw".
  std::vector<mapdecode::Value> raw_list;
  template <class V>
  void VisitFields(V&& v) {
    v(FieldInfo{"Guid", "guid", "guid", "football_play_video.guid"}, guid);
    v(FieldInfo{"Renditions", "renditions", "renditions",
                "football_play_video.renditions_attributes"},
      renditions);
    v(FieldInfo{"RenditionRefs", "rendition_refs", "rendition_refs", "football_play_video.refs"},
      rendition_refs);
    v(FieldInfo{"Deep", "deep", "deep", "a.b.c"}, deep);
    v(FieldInfo{"Plain", "plain", "plain"}, plain);
    v(FieldInfo{"Sub", "sub", "sub"}, sub);
    v(FieldInfo{"MaybeSub", "maybe_sub", "maybe_sub"}, maybe_sub);
    v(FieldInfo{"UntouchedRef", "untouched_ref", "untouched_ref"}, untouched_ref);
    v(FieldInfo{"RawList", "raw_list", "raw_list", "raw"}, raw_list);
  }
};

// The partial-update answer shape: every field optional.
struct PatchRecord {
  // Each optional tells a field absent from the answer apart from one present with a zero value.
  std::optional<int64_t> id;
  std::optional<std::string> guid;
  std::optional<bool> deleted;
  std::optional<double> revision;
  std::optional<TestTime> updated_at;
  std::optional<int32_t> quarter;
  // Not optional: an absent list and an empty list look the same here.
  std::vector<Inner> items;
  // Its JSON key is "-" and its default is h0, so a test can check whether decoding wrote it.
  std::string hidden = "h0";
  template <class V>
  void VisitFields(V&& v) {
    v(FieldInfo{"Id", "id", "id"}, id);
    v(FieldInfo{"Guid", "guid", "guid"}, guid);
    v(FieldInfo{"Deleted", "deleted", "deleted"}, deleted);
    v(FieldInfo{"Revision", "revision", "revision"}, revision);
    v(FieldInfo{"UpdatedAt", "updated_at", "updated_at"}, updated_at);
    v(FieldInfo{"Quarter", "quarter", "quarter"}, quarter);
    v(FieldInfo{"Items", "items", "items"}, items);
    v(FieldInfo{"Hidden", "-", "hidden"}, hidden);
  }
};

// The answer wraps the record in one object under the key football_play.
struct PatchResponse {
  PatchRecord football_play;
  template <class V>
  void VisitFields(V&& v) {
    v(FieldInfo{"FootballPlay", "football_play", "football_play"}, football_play);
  }
};

}  // namespace mapdecode::testing
