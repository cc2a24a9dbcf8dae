// Templates behind decoder.h and path.h: the kind functions of the map
// decoder and the dotted-path walk. Not an interface of its own.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "mapdecode/decoder.h"
#include "mapdecode/internal/convert.h"
#include "models/fields.h"

namespace mapdecode::internal {

// The outcome of decoding one value: success, one failure, or an aggregate
// of several (a record's, a list's or a map's), whose messages are flattened
// into their parent's when it records them.
class Outcome {
 public:
  // ok() depends only on the message list being empty, so Ok is simply an outcome with no
  // messages.
  static Outcome Ok() { return Outcome(); }
  static Outcome Fail(std::string message) {
    Outcome o;
    o.messages_.push_back(std::move(message));
    return o;
  }
  // An empty list gives an outcome equal to Ok, so callers can always wrap what they collected;
  // aggregate_ is set only when there is something to report.
  static Outcome Aggregate(std::vector<std::string> messages) {
    Outcome o;
    o.messages_ = std::move(messages);
    o.aggregate_ = !o.messages_.empty();
    return o;
  }
  bool ok() const { return messages_.empty(); }
  // Messages are copied flat, so nested aggregates end up as one list in the outermost parent.
  void AppendTo(std::vector<std::string>& errors) const {
    errors.insert(errors.end(), messages_.begin(), messages_.end());
  }
  // An aggregate, even of a single message, is rendered through Error's Text(); a single failure
  // becomes its message unchanged.
  apperrors::Status ToStatus() const {
    if (ok()) return apperrors::Status::Ok();
    if (aggregate_) return apperrors::Status::InvalidArgument(Error{messages_}.Text());
    return apperrors::Status::InvalidArgument(messages_.front());
  }

 private:
  std::vector<std::string> messages_;
  bool aggregate_ = false;
};

// Decoders for the walk and the default configuration, made without the
// result checks of NewDecoder.
struct DecoderAccess {
  // Builds a Decoder over the given configuration without NewDecoder's checks; FillSliceByPath
  // uses it with a configuration local to the call.
  static Decoder Make(DecoderConfig* config) { return Decoder(config); }
};

// ---- Type classification -------------------------------------------------

template <class T>
struct OptionalTraits : std::false_type {};
// Elem is what NullableList and Reference look at to tell an optional list from a reference.
template <class X>
struct OptionalTraits<std::optional<X>> : std::true_type {
  using Elem = X;
};
template <class T>
struct VectorTraits : std::false_type {};
template <class X, class A>
struct VectorTraits<std::vector<X, A>> : std::true_type {
  using Elem = X;
};
template <class T>
struct MapTraits : std::false_type {};
template <class K, class V, class C, class A>
struct MapTraits<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Mapped = V;
};
template <class T>
struct IsStdArray : std::false_type {};
template <class X, size_t N>
struct IsStdArray<std::array<X, N>> : std::true_type {};
template <class T>
struct IsComplex : std::false_type {};
template <class X>
struct IsComplex<std::complex<X>> : std::true_type {};

// bool is integral in C++, so it is excluded here and gets its own kind.
template <class T>
concept SignedInt = std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>;
template <class T>
concept UnsignedInt = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;
// Only float and double; long double falls through to Kind::kOther.
template <class T>
concept Floating = std::is_same_v<T, float> || std::is_same_v<T, double>;
template <class T>
concept Record = models::Described<T>;
// Records and time points: the kinds that the path walk descends into.
template <class T>
concept StructLike = Record<T> || TimePoint<T>;
// Only std::vector counts as a list and only std::map as a map; other containers are kOther.
template <class T>
concept List = VectorTraits<T>::value;
template <class T>
concept Map = MapTraits<T>::value;
// std::optional<std::vector<X>> is a list that may never have been filled
// (written as null), not a reference: it decodes as a list.
template <class T>
concept NullableList = OptionalTraits<T>::value && List<typename OptionalTraits<T>::Elem>;
template <class T>
concept Reference = OptionalTraits<T>::value && !NullableList<T>;
template <class T>
concept ReferenceToStruct = Reference<T> && StructLike<typename OptionalTraits<T>::Elem>;
// The list type of a List or NullableList.
template <class T>
struct ListOf {
  using Type = T;
};
// Strips the optional so List and NullableList share the element lookup in WalkPath.
template <class X>
struct ListOf<std::optional<X>> {
  using Type = X;
};

// The order of the checks matters: NullableList comes before Reference, so
// std::optional<std::vector<X>> is kSlice, not kPtr. Types matching none of the checks, such as
// std::complex or long double, are kOther.
template <class T>
constexpr Kind KindOfType() {
  if constexpr (std::is_same_v<T, bool>)
    return Kind::kBool;
  else if constexpr (SignedInt<T>)
    return Kind::kInt;
  else if constexpr (UnsignedInt<T>)
    return Kind::kUint;
  else if constexpr (Floating<T>)
    return Kind::kFloat;
  else if constexpr (std::is_same_v<T, std::string>)
    return Kind::kString;
  else if constexpr (std::is_same_v<T, Value>)
    return Kind::kInterface;
  else if constexpr (Map<T>)
    return Kind::kMap;
  else if constexpr (List<T> || NullableList<T>)
    return Kind::kSlice;
  else if constexpr (Reference<T>)
    return Kind::kPtr;
  else if constexpr (IsStdArray<T>::value)
    return Kind::kArray;
  else if constexpr (StructLike<T>)
    return Kind::kStruct;
  else
    return Kind::kOther;
}

// The kind name of a type in messages: as the family, with the width for
// numbers ("int8", "float32", ...).
template <class T>
std::string KindNameOfType() {
  if constexpr (SignedInt<T> || UnsignedInt<T>) {
    // The width is sizeof times 8: int16_t gives "int16" and uint64_t gives "uint64".
    return std::string(SignedInt<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (Floating<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (IsComplex<T>::value) {
    // std::complex<float> is 8 bytes and is named "complex64"; any other size is named
    // "complex128".
    return sizeof(T) == 8 ? "complex64" : "complex128";
  } else if constexpr (KindOfType<T>() == Kind::kOther) {
    return DemangledName(typeid(T));
  } else {
    // Other families use their kind name, such as "map" or "slice".
    return std::string(KindName(KindOfType<T>()));
  }
}

template <class T>
std::string TypeNameOf() {
  // Names are built recursively: std::map<std::string, std::vector<double>> is
  // "map[string][]float64" and std::optional<int64_t> is "*int64". An optional list is not a List,
  // so it gets "*" as well.
  if constexpr (std::is_same_v<T, bool> || SignedInt<T> || UnsignedInt<T> || Floating<T> ||
                std::is_same_v<T, std::string>) {
    return KindNameOfType<T>();
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (Map<T>) {
    return "map[" + TypeNameOf<typename MapTraits<T>::Key>() + "]" +
           TypeNameOf<typename MapTraits<T>::Mapped>();
  } else if constexpr (List<T>) {
    return "[]" + TypeNameOf<typename VectorTraits<T>::Elem>();
  } else if constexpr (OptionalTraits<T>::value) {
    return "*" + TypeNameOf<typename OptionalTraits<T>::Elem>();
  } else if constexpr (requires { T::RecordName(); }) {
    return std::string(T::RecordName());
  } else {
    return DemangledName(typeid(T));
  }
}

// ---- Target handles --------------------------------------------------------

struct TargetOps {
  // The type-erased operations of one C++ type, letting a hook's Target identify and fill its slot
  // without templates.
  const std::type_info* type;
  Kind kind;
  std::string (*type_name)();
  bool (*set_time)(void* target, std::string_view text);  // null unless a time point
  // Null unless T is a time point, like set_time.
  void (*zero_time)(void* target);
  // Runs the full DecodeValue for T on the erased pointer, hooks included.
  Outcome (*decode)(const Decoder& d, std::string_view name, const Value& src, void* target);
};

// Declared ahead because the map, list and record decoders recurse through it.
template <class T>
Outcome DecodeValue(const Decoder& d, std::string_view name, const Value& src, T& out);

template <class T>
bool SetTimeFromText(void* target, std::string_view text) {
  T* t = static_cast<T*>(target);
  // On a parse failure the target is reset to its zero value, so nothing ParseTime may have
  // written is kept.
  if (ParseTime(text, t)) return true;
  *t = T{};
  return false;
}
template <class T>
void SetZeroTime(void* target) {
  *static_cast<T*>(target) = T{};
}
template <class T>
Outcome DecodeErased(const Decoder& d, std::string_view name, const Value& src, void* target) {
  // target must point to a T; the cast back is not checked.
  return DecodeValue(d, name, src, *static_cast<T*>(target));
}

template <class T>
constexpr auto SetTimeFunction() {
  // The null default lets kTargetOps be a constant initializer for every T, time point or not.
  bool (*f)(void*, std::string_view) = nullptr;
  if constexpr (TimePoint<T>) f = &SetTimeFromText<T>;
  return f;
}
template <class T>
constexpr auto ZeroTimeFunction() {
  void (*f)(void*) = nullptr;
  if constexpr (TimePoint<T>) f = &SetZeroTime<T>;
  return f;
}

// One static table per type, shared by all its Targets; Target::Of stores its address.
template <class T>
inline constexpr TargetOps kTargetOps = {
    &typeid(T),           KindOfType<T>(),       &TypeNameOf<T>,
    SetTimeFunction<T>(), ZeroTimeFunction<T>(), &DecodeErased<T>,
};

// ---- Names and keys -------------------------------------------------------

inline std::string FieldPath(std::string_view record_name, std::string_view key) {
  // A top-level value has an empty name, so its fields are named by key alone ("age", not ".age");
  // ("rec", "age") gives "rec.age".
  if (record_name.empty()) return std::string(key);
  std::string out(record_name);
  out += '.';
  out += key;
  return out;
}
inline std::string Indexed(std::string_view name, std::string_view index) {
  // ("tags", "2") gives "tags[2]"; map entries use their key text as the index.
  std::string out(name);
  out += '[';
  out += index;
  out += ']';
  return out;
}

// The key name of a field under the configured tag key: the tag's first
// comma-separated part, else the field's own name.
inline std::string_view FieldKey(const models::FieldInfo& info, std::string_view tag_name) {
  // FieldInfo carries only a json tag, so any other tag name sees an empty tag and falls back to
  // the field name.
  std::string_view tag = tag_name == "json" ? info.json : std::string_view();
  // find gives npos when there is no comma, keeping the whole tag: "id,omitempty" gives "id",
  // while ",omitempty" leaves an empty tag and so the field name.
  tag = tag.substr(0, tag.find(','));
  return tag.empty() ? info.name : tag;
}

// The entry under exactly `key`, else the first whose key equals it
// ignoring letter case; null when there is none.
inline const Value::Object::value_type* FindKey(const Value::Object& obj, std::string_view key) {
  // The exact lookup runs first, so an exact key beats case-folded ones; otherwise, among "ID" and
  // "Id" for key "id", the one met first in the object's iteration wins.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (const auto& entry : obj) {
    if (EqualFold(entry.first, key)) return &entry;
  }
  return nullptr;
}

// ---- Kind functions --------------------------------------------------------

inline Outcome Unconvertible(std::string_view name, const std::string& target_type,
                             const Value& src) {
  // For example: 'age' expected type 'int32', got unconvertible type 'string'.
  return Outcome::Fail(Quote(name) + " expected type " + Quote(target_type) +
                       ", got unconvertible type " + Quote(SourceTypeName(src)));
}

template <class T>
Outcome DecodeBool(const Decoder& d, std::string_view name, const Value& src, T& out) {
  // Without weak input only a bool source is accepted; with it, numbers and strings convert too.
  const bool weak = d.config().weakly_typed_input;
  if (auto* b = src.bool_if()) {
    out = *b;
  } else if (auto* i = src.int_if(); i && weak) {
    out = *i != 0;
  } else if (auto* u = src.uint_if(); u && weak) {
    out = *u != 0;
  } else if (auto* f = src.double_if(); f && weak) {
    // NaN != 0 holds, so a NaN source gives true.
    out = *f != 0;
  } else if (auto* s = src.string_if(); s && weak) {
    bool parsed = false;
    std::string why;
    // An empty string is not parsed and gives false; "t" gives true, while "yes" fails with the
    // parser's reason.
    if (!s->empty() && !ParseBoolText(*s, &parsed, &why)) {
      return Outcome::Fail("cannot parse " + Quote(name) + " as bool: " + why);
    }
    out = parsed;
  } else {
    return Unconvertible(name, TypeNameOf<T>(), src);
  }
  return Outcome::Ok();
}

template <class T>
Outcome DecodeInt(const Decoder& d, std::string_view name, const Value& src, T& out) {
  const bool weak = d.config().weakly_typed_input;
  // Narrowing to T keeps the low bits (two's complement), as converting a
  // wider integer does; see WrapToUint64 for doubles.
  if (auto* i = src.int_if()) {
    out = static_cast<T>(*i);
  } else if (auto* u = src.uint_if()) {
    // A uint64 above the int64 range wraps: 2^64-1 into int64_t gives -1.
    out = static_cast<T>(*u);
  } else if (auto* f = src.double_if()) {
    // Truncates toward zero, then keeps the low bits: -3.9 gives -3, and 300.0 into int8_t gives
    // 300, whose low byte is 44.
    out = static_cast<T>(WrapToUint64(*f));
  } else if (auto* b = src.bool_if(); b && weak) {
    out = *b ? 1 : 0;
  } else if (auto* s = src.string_if(); s && weak) {
    int64_t parsed = 0;
    std::string why;
    // Text is range-checked at T's width, so "300" for int8_t fails as out of range instead of
    // wrapping like the numeric cases.
    if (!ParseIntText(*s, sizeof(T) * 8, &parsed, &why)) {
      return Outcome::Fail("cannot parse " + Quote(name) + " as int: " + why);
    }
    out = static_cast<T>(parsed);
  } else {
    return Unconvertible(name, TypeNameOf<T>(), src);
  }
  return Outcome::Ok();
}

template <class T>
Outcome DecodeUint(const Decoder& d, std::string_view name, const Value& src, T& out) {
  const bool weak = d.config().weakly_typed_input;
  if (auto* i = src.int_if()) {
    // A negative int is reinterpreted through uint64: -1 into uint8_t gives 255.
    out = static_cast<T>(static_cast<uint64_t>(*i));
  } else if (auto* u = src.uint_if()) {
    out = static_cast<T>(*u);
  } else if (auto* f = src.double_if()) {
    out = static_cast<T>(WrapToUint64(*f));
  } else if (auto* b = src.bool_if(); b && weak) {
    out = *b ? 1 : 0;
  } else if (auto* s = src.string_if(); s && weak) {
    uint64_t parsed = 0;
    std::string why;
    // Range is checked at T's width, so "256" for uint8_t fails.
    if (!ParseUintText(*s, sizeof(T) * 8, &parsed, &why)) {
      return Outcome::Fail("cannot parse " + Quote(name) + " as uint: " + why);
    }
    out = static_cast<T>(parsed);
  } else {
    return Unconvertible(name, TypeNameOf<T>(), src);
  }
  return Outcome::Ok();
}

template <class T>
T ToFloating(double d) {
  if constexpr (std::is_same_v<T, float>) {
    // NarrowToFloat defines the out-of-range cases: 1e39 becomes infinity.
    return NarrowToFloat(d);
  } else {
    return d;
  }
}

template <class T>
Outcome DecodeFloat(const Decoder& d, std::string_view name, const Value& src, T& out) {
  const bool weak = d.config().weakly_typed_input;
  if (auto* i = src.int_if()) {
    // A large integer rounds to the nearest representable value: 2^53+1 into double gives 2^53.
    out = static_cast<T>(*i);
  } else if (auto* u = src.uint_if()) {
    out = static_cast<T>(*u);
  } else if (auto* f = src.double_if()) {
    out = ToFloating<T>(*f);
  } else if (auto* b = src.bool_if(); b && weak) {
    out = *b ? 1 : 0;
  } else if (auto* s = src.string_if(); s && weak) {
    double parsed = 0;
    std::string why;
    if (!ParseFloatText(*s, sizeof(T) * 8, &parsed, &why)) {
      return Outcome::Fail("cannot parse " + Quote(name) + " as float: " + why);
    }
    // For float the text is already rounded at 32 bits, so narrowing it again gives the same
    // float.
    out = ToFloating<T>(parsed);
  } else {
    return Unconvertible(name, TypeNameOf<T>(), src);
  }
  return Outcome::Ok();
}

inline Outcome DecodeString(const Decoder& d, std::string_view name, const Value& src,
                            std::string& out) {
  // With weak input: true gives "1", 42 gives "42", and 2.5 gives "2.5" through FormatDouble,
  // which never uses exponent form, so 1e21 is written out in full.
  const bool weak = d.config().weakly_typed_input;
  if (auto* s = src.string_if()) {
    out = *s;
  } else if (auto* b = src.bool_if(); b && weak) {
    out = *b ? "1" : "0";
  } else if (auto* i = src.int_if(); i && weak) {
    out = std::to_string(*i);
  } else if (auto* u = src.uint_if(); u && weak) {
    out = std::to_string(*u);
  } else if (auto* f = src.double_if(); f && weak) {
    out = FormatDouble(*f);
  } else {
    return Unconvertible(name, "string", src);
  }
  return Outcome::Ok();
}

// A reference takes its source only by conversion: a new zero element is
// placed first, and a source of another shape leaves it so.
template <class X>
Outcome DecodePointer(std::string_view name, const Value& src, std::optional<X>& out) {
  // The element is placed before the conversion is tried, so after a failure the reference holds a
  // zero element. Weak input is not consulted: strings never convert to numbers here, only numbers
  // to other numbers.
  X& elem = out.emplace();
  bool converted = true;
  if constexpr (std::is_same_v<X, Value>) {
    elem = src;
  } else if constexpr (std::is_same_v<X, bool>) {
    if (auto* b = src.bool_if())
      elem = *b;
    else
      converted = false;
  } else if constexpr (SignedInt<X> || UnsignedInt<X> || Floating<X>) {
    if (auto* i = src.int_if()) {
      elem = static_cast<X>(*i);
    } else if (auto* u = src.uint_if()) {
      elem = static_cast<X>(*u);
    } else if (auto* f = src.double_if()) {
      if constexpr (Floating<X>)
        elem = ToFloating<X>(*f);
      else
        elem = static_cast<X>(WrapToUint64(*f));
    } else {
      converted = false;
    }
  } else if constexpr (std::is_same_v<X, std::string>) {
    if (auto* s = src.string_if())
      elem = *s;
    else
      converted = false;
  } else if constexpr (std::is_same_v<X, Value::Object>) {
    if (auto* o = src.object_if())
      elem = *o;
    else
      converted = false;
  } else {
    // Records, time points, typed lists and maps: no conversion reaches them.
    converted = false;
  }
  if (!converted) {
    // For example: 'p' expected type '*int32', got 'string' (conversion).
    return Outcome::Fail(Quote(name) + " expected type " + Quote(TypeNameOf<std::optional<X>>()) +
                         ", got " + Quote(SourceTypeName(src)) + " (conversion)");
  }
  return Outcome::Ok();
}

template <class M>
Outcome DecodeMap(const Decoder& d, std::string_view name, const Value& src, M& out) {
  using K = typename MapTraits<M>::Key;
  using V = typename MapTraits<M>::Mapped;
  // Entries go into a fresh map that replaces out at the end, so old entries are dropped; a source
  // of the wrong shape returns before out is touched.
  M fresh;
  std::vector<std::string> errors;
  if (auto* obj = src.object_if()) {
    for (const auto& [key, value] : *obj) {
      const std::string entry_name = Indexed(name, key);
      K k{};
      // Keys are decoded as string values: an int32_t key "1" is unconvertible without weak input
      // and parses with it.
      Outcome key_outcome = DecodeValue(d, entry_name, Value(key), k);
      if (!key_outcome.ok()) {
        key_outcome.AppendTo(errors);
        // A failing entry is skipped; the other entries are still stored.
        continue;
      }
      V v{};
      Outcome value_outcome = DecodeValue(d, entry_name, value, v);
      if (!value_outcome.ok()) {
        value_outcome.AppendTo(errors);
        continue;
      }
      // Two keys that decode to the same value overwrite: with weak input, "1" and "01" (octal)
      // both give 1, and the later entry in iteration order wins.
      fresh.insert_or_assign(std::move(k), std::move(v));
    }
  } else {
    const auto* list = src.list_if();
    // With weak input an empty list stands for an empty map and leaves out empty.
    if (!(list && list->empty() && d.config().weakly_typed_input)) {
      return Outcome::Fail(Quote(name) + " expected a map, got " + Quote(SourceKindName(src)));
    }
  }
  out = std::move(fresh);
  return Outcome::Aggregate(std::move(errors));
}

// A list, or with weak conversions an empty object (an empty list).
inline bool SliceShapeOk(const Decoder& d, const Value& src) {
  if (src.list_if() != nullptr) return true;
  const auto* obj = src.object_if();
  return obj != nullptr && obj->empty() && d.config().weakly_typed_input;
}

template <class L>
Outcome DecodeSlice(const Decoder& d, std::string_view name, const Value& src, L& out) {
  using X = typename VectorTraits<L>::Elem;
  // For example: 'tags': source data must be an array or slice, got map.
  if (!SliceShapeOk(d, src)) {
    return Outcome::Fail(Quote(name) + ": source data must be an array or slice, got " +
                         std::string(SourceKindName(src)));
  }
  // Stands in for the weak empty-object case, so the loop runs zero times and out becomes empty.
  static const Value::List kEmpty;
  const Value::List* list = src.list_if() != nullptr ? src.list_if() : &kEmpty;
  // Sized to the source, so indexes match and every element starts value-initialized.
  L fresh(list->size());
  std::vector<std::string> errors;
  for (size_t i = 0; i < list->size(); ++i) {
    Outcome o = DecodeValue(d, Indexed(name, std::to_string(i)), (*list)[i], fresh[i]);
    if (!o.ok()) {
      o.AppendTo(errors);
      fresh[i] = X{};  // a failing element holds its zero value, not what fitted of it
    }
  }
  // out is replaced even when elements failed; the failures come back as the aggregate.
  out = std::move(fresh);
  return Outcome::Aggregate(std::move(errors));
}

// One decodeStruct call: the object, its unmatched keys and the failures.
class StructDecoding {
 public:
  // Every key starts out unmatched; DecodeField removes the ones it finds. The set holds views of
  // obj's keys, so obj must outlive this object.
  StructDecoding(const Decoder& d, std::string_view name, const Value::Object& obj)
      : d_(d), name_(name), obj_(obj) {
    for (const auto& entry : obj) unmatched_.insert(entry.first);
  }

  // Collects the record's fields: squashed records are queued (their fields
  // are collected after the ones before them), embedded non-records are
  // failures; the collected fields are matched and decoded by Finish.
  template <class R>
  void Collect(R& record) {
    // A time point is no Record, so nothing is collected for it and every key of its object stays
    // unmatched.
    if constexpr (Record<R>) {
      record.VisitFields([this](const models::FieldInfo& info, auto& member) {
        using M = std::remove_cvref_t<decltype(member)>;
        // This first pass looks only at squashed fields; the others are decoded by the match
        // queued below.
        if (!(info.flags & kSquash)) return;
        if constexpr (Record<M>) {
          // The member is captured by reference, which holds because the record outlives Finish.
          pending_.push_back([this, &member] { Collect(member); });
        } else {
          // For example, "Base: unsupported type: int32" for a squashed integer field.
          errors_.push_back(std::string(info.name) + ": unsupported type: " + KindNameOfType<M>());
        }
      });
      // Matches are queued in collection order: the top record first, then its squashed records
      // breadth-first. FindKey reads the whole object, not only the unmatched keys, so a key
      // shared by the top record and a squashed one fills both fields.
      matches_.push_back([this, &record] {
        record.VisitFields([&](const models::FieldInfo& info, auto& member) {
          if (!(info.flags & kSquash)) DecodeField(info, member);
        });
      });
    }
  }

  Outcome Finish(const std::function<void()>& first) {
    first();
    while (!pending_.empty()) {
      auto next = std::move(pending_.front());
      pending_.pop_front();
      next();
    }
    for (const auto& match : matches_) match();
    const DecoderConfig& config = d_.config();
    // Leftover keys are listed in sorted order: {"zeta", "alpha"} gives "'rec' has invalid keys:
    // alpha, zeta".
    if (config.error_unused && !unmatched_.empty()) {
      std::string keys;
      for (std::string_view k : unmatched_) {  // a std::set: sorted
        if (!keys.empty()) keys += ", ";
        keys += k;
      }
      errors_.push_back(Quote(name_) + " has invalid keys: " + keys);
    }
    // When anything failed, unused keys are not written to the metadata.
    if (!errors_.empty()) return Outcome::Aggregate(std::move(errors_));
    if (config.metadata != nullptr) {
      // Unused keys are recorded as full paths: "rec.extra", or just "extra" at the top level.
      for (std::string_view k : unmatched_) config.metadata->unused.push_back(FieldPath(name_, k));
    }
    return Outcome::Ok();
  }

 private:
  template <class M>
  void DecodeField(const models::FieldInfo& info, M& member) {
    // Both the lookup and the message path use this key, not the spelling found in the object.
    const std::string_view key = FieldKey(info, d_.config().tag_name);
    const auto* entry = FindKey(obj_, key);
    if (entry == nullptr) return;
    // Erasing the object's own spelling also clears case-folded matches, and happens before the
    // private check, so a private field's key counts as used without being decoded.
    unmatched_.erase(entry->first);
    if (info.flags & kPrivate) return;
    Outcome o = DecodeValue(d_, FieldPath(name_, key), entry->second, member);
    if (!o.ok()) o.AppendTo(errors_);
  }

  // All three are borrowed for the length of one DecodeStruct call.
  const Decoder& d_;
  std::string_view name_;
  const Value::Object& obj_;
  std::set<std::string_view> unmatched_;
  std::vector<std::string> errors_;
  std::deque<std::function<void()>> pending_;
  std::vector<std::function<void()>> matches_;  // one per collected record
};

template <class R>
Outcome DecodeStruct(const Decoder& d, std::string_view name, const Value& src, R& out) {
  const Value::Object* obj = src.object_if();
  // Only objects are accepted; weak input does not relax this.
  if (obj == nullptr) {
    return Outcome::Fail(Quote(name) + " expected a map, got " + Quote(SourceKindName(src)));
  }
  StructDecoding decoding(d, name, *obj);
  // Collecting the top record is passed as the first step, so Finish runs it before any queued
  // squashed record.
  return decoding.Finish([&] { decoding.Collect(out); });
}

template <class T>
Outcome DecodeKind(const Decoder& d, std::string_view name, const Value& src, T& out) {
  // The dispatch mirrors KindOfType; std::array and kOther types fail at run time with
  // "unsupported type", not at compile time.
  if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(d, name, src, out);
  } else if constexpr (SignedInt<T>) {
    return DecodeInt(d, name, src, out);
  } else if constexpr (UnsignedInt<T>) {
    return DecodeUint(d, name, src, out);
  } else if constexpr (Floating<T>) {
    return DecodeFloat(d, name, src, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(d, name, src, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = src;  // an untyped slot holds any value
    return Outcome::Ok();
  } else if constexpr (Map<T>) {
    return DecodeMap(d, name, src, out);
  } else if constexpr (List<T>) {
    return DecodeSlice(d, name, src, out);
  } else if constexpr (NullableList<T>) {
    // The list is decoded into a temporary so a source of the wrong shape can leave the field
    // alone.
    typename OptionalTraits<T>::Elem list;
    Outcome o = DecodeSlice(d, name, src, list);
    // A source that is no list leaves the field as it was; otherwise the new
    // list is stored, also when elements failed.
    if (SliceShapeOk(d, src)) out = std::move(list);
    return o;
  } else if constexpr (Reference<T>) {
    return DecodePointer(name, src, out);
  } else if constexpr (StructLike<T>) {
    return DecodeStruct(d, name, src, out);
  } else {
    return Outcome::Fail(std::string(name) + ": unsupported type: " + KindNameOfType<T>());
  }
}

template <class T>
Outcome DecodeValue(const Decoder& d, std::string_view name, const Value& src, T& out) {
  // A null source succeeds and leaves out unchanged before any hook runs, so hooks never see null
  // and no metadata key is recorded.
  if (src.is_null()) return Outcome::Ok();
  const DecoderConfig& config = d.config();
  // data may be redirected to replaced, which lives in this frame, so the replacement stays valid
  // through DecodeKind.
  const Value* data = &src;
  Value replaced;
  const Kind from = KindOf(src);
  // done set to true means stop with the returned outcome: a hook error becomes a failure with its
  // message, and kHandled or a null replacement succeed without decoding. done left false means go
  // on, possibly with a replaced value.
  auto apply = [&](apperrors::Result<HookResult>&& r, bool* done) -> Outcome {
    *done = true;
    if (!r.ok()) return Outcome::Fail(r.status().message());
    switch (r->action()) {
      case HookResult::Action::kHandled:
        return Outcome::Ok();
      case HookResult::Action::kReplace:
        // A null replacement: the hook has done all there was to do.
        if (r->replacement().is_null()) return Outcome::Ok();
        replaced = r->replacement();
        data = &replaced;
        break;
      case HookResult::Action::kKeep:
        break;
    }
    *done = false;
    return Outcome::Ok();
  };
  bool done = false;
  if (config.custom_decode_hook) {
    // The custom hook runs first and gets a Target for out, so it can fill the slot itself; a
    // value it replaces is what the kind hook then sees.
    Outcome o = apply(config.custom_decode_hook(Target::Of(&out), *data), &done);
    if (done) return o;
  }
  if (config.decode_hook) {
    Outcome o = apply(config.decode_hook(from, KindOfType<T>(), *data), &done);
    if (done) return o;
  }
  Outcome o = DecodeKind(d, name, *data, out);
  // The key is recorded after decoding, also on failure, so children are listed before their
  // parent ("a.b" before "a"); empty names, used at the top and by the path walk, are never
  // recorded.
  if (config.metadata != nullptr && !name.empty()) config.metadata->keys.emplace_back(name);
  return o;
}

// ---- Dotted path walk ------------------------------------------------------

struct PathOutcome {
  // decoded is true after a field got a value and is reset on a failure; failure stays Ok unless a
  // field failed.
  bool decoded = false;
  Outcome failure;
};

const Value* FindDataIn(const Value& m, const std::vector<std::string_view>& keys);

template <class R>
PathOutcome WalkPath(const Decoder& d, const Value& m, R& record);

// A list filled from a list of objects, one element per object: records
// (and references to records) by their own paths, with failures ignored;
// elements of other types by key from their object.
template <class L>
void FillSliceByPath(const Value::List& ms, L& out) {
  using X = typename VectorTraits<L>::Elem;
  // A fresh configuration with only the tag name set, so the caller's hooks, weak input and
  // metadata do not apply to these elements.
  DecoderConfig config;
  config.tag_name = std::string(kDefaultTagName);
  const Decoder d = DecoderAccess::Make(&config);
  // Sized to the source list, so the elements start value-initialized and the old list is replaced
  // whole.
  L fresh(ms.size());
  for (size_t i = 0; i < ms.size(); ++i) {
    X& elem = fresh[i];
    // Records walk their own paths relative to their object, and their outcome is dropped.
    if constexpr (StructLike<X>) {
      (void)WalkPath(d, ms[i], elem);
    } else if constexpr (ReferenceToStruct<X>) {
      (void)WalkPath(d, ms[i], elem.emplace());
    } else {
      (void)DecodeValue(d, "", ms[i], elem);
    }
  }
  out = std::move(fresh);
}

inline bool IsNonEmptyListOfObjects(const Value& v) {
  const auto* list = v.list_if();
  // An empty list, or one with any non-object element, goes to plain decoding instead of the
  // by-path fill.
  if (list == nullptr || list->empty()) return false;
  for (const auto& e : *list) {
    if (e.object_if() == nullptr) return false;
  }
  return true;
}

template <class R>
PathOutcome WalkPath(const Decoder& d, const Value& m, R& record) {
  PathOutcome result;
  // A time point is no Record, so the walk returns decoded false without reading anything.
  if constexpr (Record<R>) {
    bool stopped = false;
    record.VisitFields([&](const models::FieldInfo& info, auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      // After a failure the remaining fields are skipped; private fields are never walked.
      if (stopped || (info.flags & kPrivate)) return;
      std::vector<std::string_view> keys;
      if (info.jpath.empty()) {
        if constexpr (StructLike<M>) {
          (void)WalkPath(d, m, member);
          return;
        } else if constexpr (ReferenceToStruct<M>) {
          // An empty reference is filled tentatively and reset when nothing was decoded, so it
          // stays empty on no match and also when its walk failed.
          if (!member.has_value()) {
            PathOutcome inner = WalkPath(d, m, member.emplace());
            if (inner.decoded) {
              result.decoded = true;
            } else {
              member.reset();
            }
          } else {
            (void)WalkPath(d, m, *member);
          }
          return;
        } else if constexpr (Reference<M>) {
          return;  // a reference to anything else is left as it is
        } else {
          // SplitPath("") also gives {""}, so this lookup is the one a field with an empty path
          // would get.
          keys.push_back("");  // looked up under the empty key
        }
      } else {
        // "a.b.c" gives {"a", "b", "c"}.
        keys = SplitPath(info.jpath);
      }
      const Value* found = FindDataIn(m, keys);
      // A missing or null value leaves the field as it was.
      if (found == nullptr || found->is_null()) return;
      if constexpr (List<M> || NullableList<M>) {
        using L = typename ListOf<M>::Type;
        // Lists of maps are not filled by path; they decode through DecodeValue.
        if constexpr (!Map<typename VectorTraits<L>::Elem>) {
          if (IsNonEmptyListOfObjects(*found)) {
            if constexpr (List<M>) {
              FillSliceByPath(*found->list_if(), member);
            } else {
              // An optional list receives a new list, replacing any it held.
              FillSliceByPath(*found->list_if(), member.emplace());
            }
            return;
          }
        }
      }
      // The empty name starts messages with '' and keeps the value out of the metadata keys.
      Outcome o = DecodeValue(d, "", *found, member);
      if (!o.ok()) {
        stopped = true;
        // A failure clears decoded even when earlier fields succeeded.
        result.decoded = false;
        result.failure = std::move(o);
        return;
      }
      result.decoded = true;
    });
  }
  return result;
}

}  // namespace mapdecode::internal

namespace mapdecode {

template <class T>
Target Target::Of(T* target) {
  Target t;
  // The raw pointer is stored untyped, so the object must outlive the Target.
  t.ptr_ = target;
  t.ops_ = &internal::kTargetOps<T>;
  return t;
}

template <class T>
apperrors::Result<bool> Decoder::DecodePath(const Value& m, T* target) const {
  if constexpr (!internal::StructLike<T>) {
    // Types other than records and time points get the same message as a null target.
    return apperrors::Status::InvalidArgument("Incompatible Type : ptr : Looking For Struct");
  } else {
    if (target == nullptr) {
      return apperrors::Status::InvalidArgument("Incompatible Type : ptr : Looking For Struct");
    }
    // Fields use this decoder, but elements of lists filled by path use the default configuration.
    internal::PathOutcome outcome = internal::WalkPath(*this, m, *target);
    if (!outcome.failure.ok()) return outcome.failure.ToStatus();
    // A false result with an ok status means no field matched.
    return outcome.decoded;
  }
}

}  // namespace mapdecode
