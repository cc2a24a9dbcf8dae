// The strict record reader behind JSONToFlatStruct: fills a record straight
// from the JSON tree (integers kept exact), where a value of the wrong kind
// is a failure. Not an interface of its own.
#pragma once

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "mapdecode/internal/convert.h"
#include "mapdecode/internal/decode_impl.h"
#include "mapdecode/value.h"
#include "models/fields.h"

namespace mapdecode::internal {

// The first failure of one strict read; reading goes on after it.
struct StrictRead {
  // Only the first message is kept; later failures are ignored and reading continues.
  std::string first_error;
  void Fail(std::string message) {
    if (first_error.empty()) first_error = std::move(message);
  }
};

std::string JsonKindName(const Value& v);  // "string", "number 2.5", "array", ...
// Numbers of an exact tree as the decoders' trees hold them (doubles).
Value WithDoubleNumbers(const Value& v);

template <class T>
void TypeMismatch(StrictRead& read, const Value& v, std::string_view path) {
  // For example: "cannot unmarshal string into field rec.age of type int32", or "into value" when
  // the path is empty.
  read.Fail("cannot unmarshal " + JsonKindName(v) +
            (path.empty() ? std::string(" into value") : " into field " + std::string(path)) +
            " of type " + TypeNameOf<T>());
}

template <class T>
void ReadStrict(StrictRead& read, const Value& v, std::string_view path, T& out);

template <class R>
void ReadStrictFields(StrictRead& read, const Value::Object& obj, std::string_view path,
                      R& record) {
  record.VisitFields([&](const models::FieldInfo& info, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if (info.flags & kPrivate) return;
    // Squashed records are read from the same object and path, so their keys appear unprefixed; a
    // squashed non-record is skipped silently.
    if (info.flags & kSquash) {
      if constexpr (Record<M>) ReadStrictFields(read, obj, path, member);
      return;
    }
    // The json tag is used as a whole, else the field name. Keys matching no field are never
    // tracked or reported.
    const std::string_view key = info.json.empty() ? info.name : info.json;
    if (key == "-") return;  // never in JSON
    const auto* entry = FindKey(obj, key);
    if (entry == nullptr) return;
    ReadStrict(read, entry->second, FieldPath(path, key), member);
  });
}

template <class T>
void ReadStrict(StrictRead& read, const Value& v, std::string_view path, T& out) {
  if (v.is_null()) {
    // Null empties what may be empty and leaves plain values alone.
    if constexpr (OptionalTraits<T>::value || List<T> || Map<T>) {
      // Null resets references, lists and maps and sets an untyped slot to null; every other value
      // is left untouched.
      out = T{};
    } else if constexpr (std::is_same_v<T, Value>) {
      out = Value();
    }
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (auto* b = v.bool_if())
      out = *b;
    else
      TypeMismatch<T>(read, v, path);
  } else if constexpr (SignedInt<T> || UnsignedInt<T>) {
    // Integers must fit T exactly and be held as integers: 300 for int8_t, -3 for uint8_t and 3.0
    // held as a double are all mismatches, and out is left unchanged.
    if (auto* i = v.int_if(); i && std::in_range<T>(*i))
      out = static_cast<T>(*i);
    else if (auto* u = v.uint_if(); u && std::in_range<T>(*u))
      out = static_cast<T>(*u);
    else
      TypeMismatch<T>(read, v, path);
  } else if constexpr (Floating<T>) {
    if (auto* i = v.int_if()) {
      out = static_cast<T>(*i);
    } else if (auto* u = v.uint_if()) {
      out = static_cast<T>(*u);
    } else if (auto* f = v.double_if();
               f && std::isfinite(*f) && std::isfinite(ToFloating<T>(*f))) {
      out = ToFloating<T>(*f);
    } else {
      TypeMismatch<T>(read, v, path);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (auto* s = v.string_if())
      out = *s;
    else
      TypeMismatch<T>(read, v, path);
  } else if constexpr (std::is_same_v<T, Value>) {
    // Untyped slots get double numbers, so the exact integers of this tree are not kept there.
    out = WithDoubleNumbers(v);
  } else if constexpr (TimePoint<T>) {
    if (auto* s = v.string_if()) {
      if (!ParseTime(*s, &out)) {
        // A bad time text resets the target and is recorded as a failure, not as a type mismatch.
        out = T{};
        read.Fail("parsing time \"" + *s + "\"" +
                  (path.empty() ? std::string() : " of field " + std::string(path)) +
                  ": not an RFC 3339 date-time");
      }
    } else {
      TypeMismatch<T>(read, v, path);
    }
  } else if constexpr (OptionalTraits<T>::value) {
    // A reference receives a new value (or keeps the one it has).
    if (!out.has_value()) out.emplace();
    ReadStrict(read, v, path, *out);
  } else if constexpr (List<T>) {
    if (auto* list = v.list_if()) {
      // The list is replaced even when elements fail; a failing element keeps its
      // value-initialized state.
      T fresh(list->size());
      for (size_t i = 0; i < list->size(); ++i) {
        ReadStrict(read, (*list)[i], Indexed(path, std::to_string(i)), fresh[i]);
      }
      out = std::move(fresh);
    } else {
      TypeMismatch<T>(read, v, path);
    }
  } else if constexpr (Map<T>) {
    using K = typename MapTraits<T>::Key;
    using V = typename MapTraits<T>::Mapped;
    if (auto* obj = v.object_if()) {
      // Entries merge into out: existing entries are kept and equal keys are overwritten.
      for (const auto& [key, value] : *obj) {
        K k{};
        if constexpr (std::is_same_v<K, std::string>) {
          k = key;
        } else if constexpr (SignedInt<K> || UnsignedInt<K>) {
          // Integer keys are decimal text.
          auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), k);
          if (ec != std::errc{} || end != key.data() + key.size()) {
            TypeMismatch<K>(read, Value(key), Indexed(path, key));
            continue;
          }
        } else {
          TypeMismatch<K>(read, Value(key), Indexed(path, key));
          continue;
        }
        V elem{};
        // A value that fails or is null is still inserted, holding V's zero value.
        ReadStrict(read, value, Indexed(path, key), elem);
        out.insert_or_assign(std::move(k), std::move(elem));
      }
    } else {
      TypeMismatch<T>(read, v, path);
    }
  } else if constexpr (Record<T>) {
    if (auto* obj = v.object_if())
      ReadStrictFields(read, *obj, path, out);
    else
      TypeMismatch<T>(read, v, path);
  } else {
    // Types with no strict rule, such as std::array, are always a mismatch.
    TypeMismatch<T>(read, v, path);
  }
}

}  // namespace mapdecode::internal
