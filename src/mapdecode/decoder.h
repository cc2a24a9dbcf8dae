// The map decoder: fills a typed record from an untyped value tree, matching
// record fields to object keys by their tag under a configured key (or their
// own name), exactly first, else ignoring letter case; with optional weak
// conversions between scalar kinds, two kinds of hooks, metadata and the
// dotted-path walk of form records (Decoder::DecodePath, see path.h).
// Records describe their fields through models::FieldInfo (models/fields.h).
// No module state: a Decoder and its DecoderConfig belong to one call on one
// thread; separate decoders may run on many threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "apperrors/status.h"
#include "mapdecode/value.h"
#include "models/fields.h"

namespace mapdecode {

// Field flags that only the decoders read, sharing FieldInfo::flags with the
// encoders' own. kSquash: the field is an embedded record whose fields are
// matched as the outer record's own (on a field that is not a record it is
// the failure "<name>: unsupported type: <kind>"). kPrivate: decoders never
// write the field; a key that names it still counts as used.
inline constexpr unsigned kSquash = 1u << 30;
inline constexpr unsigned kPrivate = 1u << 31;

// A type is a point in time for the decoders when its own namespace declares
//   bool ParseTime(std::string_view rfc3339, T* out);
// (found by argument-dependent lookup) that reads RFC 3339 date-time text,
// keeping the text's zone offset, and returns false for any other text. A
// value-initialised T{} must be the zero time, 0001-01-01T00:00:00Z.
// Without a hook that serves it, the map decoder treats a time point as a
// record without writable fields.
template <class T>
concept TimePoint = requires(std::string_view text, T* out) {
  { ParseTime(text, out) } -> std::same_as<bool>;
};

// Kind families, as hooks see them.
enum class Kind {
  kInvalid,  // null
  kBool,
  kInt,    // signed integers of every width
  kUint,   // unsigned integers, 8 to 64 bits
  kFloat,  // both widths
  kString,
  kMap,
  kSlice,
  kArray,      // fixed-size arrays (never decoded)
  kStruct,     // records and time points
  kPtr,        // std::optional<X>, a value that may be absent
  kInterface,  // a Value slot, which holds anything
  kOther,      // anything else (never decoded)
};
std::string_view KindName(Kind kind);
Kind KindOf(const Value& value);

namespace internal {
struct TargetOps;
struct DecoderAccess;
}  // namespace internal

// A handle to the value being decoded into, as hooks receive it.
class Target {
 public:
  Target() = default;  // refers to nothing at all
  template <class T>
  static Target Of(T* target);

  bool empty() const { return ops_ == nullptr; }    // made by Target()
  bool is_null() const { return ptr_ == nullptr; }  // made from a null pointer
  Kind kind() const;
  std::string TypeName() const;
  // The target when it is exactly a T, else null.
  template <class T>
  T* As() const {
    return !empty() && type() == typeid(T) ? static_cast<T*>(ptr_) : nullptr;
  }
  // For a time point: sets it from RFC 3339 text and returns true; for text
  // that is not RFC 3339 it sets the zero time and returns false.
  bool is_time() const;
  bool SetTime(std::string_view text) const;
  void SetZeroTime() const;

 private:
  friend class Decoder;
  const std::type_info& type() const;
  void* ptr_ = nullptr;
  const internal::TargetOps* ops_ = nullptr;
};

// What a hook gives back: decode the source as it is, decode this value in
// its place, or nothing more to do for this target (success).
class HookResult {
 public:
  static HookResult Keep() { return HookResult(Action::kKeep, Value()); }
  static HookResult Replace(Value v) { return HookResult(Action::kReplace, std::move(v)); }
  static HookResult Handled() { return HookResult(Action::kHandled, Value()); }

  enum class Action { kKeep, kReplace, kHandled };
  Action action() const { return action_; }
  const Value& replacement() const { return replacement_; }

 private:
  HookResult(Action a, Value v) : action_(a), replacement_(std::move(v)) {}
  Action action_;
  Value replacement_;
};

// Called with the target and the source before anything else; a failure is
// the outcome of this value.
using CustomDecodeHookFunc =
    std::function<apperrors::Result<HookResult>(const Target& target, const Value& data)>;
// Called with the source's kind family (before the custom hook), the
// target's kind family and the current source.
using DecodeHookFunc =
    std::function<apperrors::Result<HookResult>(Kind from, Kind to, const Value& data)>;

// Names met while decoding; filled in place, owned by the caller.
struct Metadata {
  std::vector<std::string> keys;    // every decoded value's name, children first
  std::vector<std::string> unused;  // object keys that matched no field
};

inline constexpr std::string_view kDefaultTagName = "mapdecode";

struct DecoderConfig {
  CustomDecodeHookFunc custom_decode_hook;
  DecodeHookFunc decode_hook;
  bool error_unused = false;        // unmatched object keys are a failure
  bool weakly_typed_input = false;  // the weak conversions between scalar kinds
  Metadata* metadata = nullptr;
  Target result;         // what Decode fills
  std::string tag_name;  // "json" matches by FieldInfo::json; empty: kDefaultTagName
};

// Several failures of one decode.
struct Error {
  std::vector<std::string> errors;
  // "N error(s) decoding:\n\n* first\n* second".
  std::string Text() const;
};
// Adds a failure's messages to a list: an aggregate adds each of its own.
void AppendErrors(std::vector<std::string>& errors, const Error& err);
void AppendErrors(std::vector<std::string>& errors, std::string_view message);

class Decoder {
 public:
  // Fills the value that the configuration's result refers to from raw,
  // under the empty name. Every member is attempted; the failures come back
  // as one status whose text is the single message, or Error::Text().
  apperrors::Status Decode(const Value& raw) const;

  // Fills the record that target refers to from the object m by the fields'
  // `jpath` tags (see path.h). Returns whether at least one field was set,
  // or the first failure of a found value, which ends the walk.
  template <class T>
  apperrors::Result<bool> DecodePath(const Value& m, T* target) const;

  const DecoderConfig& config() const { return *config_; }

 private:
  friend apperrors::Result<Decoder> NewDecoder(DecoderConfig* config);
  friend struct internal::DecoderAccess;
  explicit Decoder(DecoderConfig* config) : config_(config) {}
  DecoderConfig* config_;  // owned by the caller; later changes take effect
};

// Makes a decoder on config, which must outlive it. Fails with "result must
// be a pointer" for an empty config->result and "result must be addressable
// (a pointer)" for one made from a null pointer. Sets an empty tag name to
// kDefaultTagName.
apperrors::Result<Decoder> NewDecoder(DecoderConfig* config);

}  // namespace mapdecode

#include "mapdecode/internal/decode_impl.h"  // IWYU pragma: export
