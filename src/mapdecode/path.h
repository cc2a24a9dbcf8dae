// Dotted path decoding: fills a flat form record from a nested body, each
// field from the value at the dotted path of its `jpath` tag (for example
// "football_play_image.guid"), in declaration order. Keys along a path match
// exactly; lists are never entered. A field whose path finds nothing, or
// null, keeps its value. The first found value that does not fit ends the
// walk: the fields after it keep their values.
// Fields without a path: a record field is walked from the same object; an
// empty std::optional<record> gets a record only when its walk set a field;
// other references are left alone; a field of any other kind is looked up
// under the empty key "".
// A list field found with a non-empty list of objects is filled one element
// per object, each element by its own paths (failures inside an element are
// ignored; its earlier fields stay set).
// No module state: safe for concurrent use.
#pragma once

#include <string_view>
#include <vector>

#include "apperrors/status.h"
#include "mapdecode/decoder.h"
#include "mapdecode/value.h"

namespace mapdecode {

// The value at the path `keys` in m (which may be a null value), or null
// when there is none: every key but the last must name an object.
const Value* FindData(const Value& m, const std::vector<std::string_view>& keys);

// Walks *target by path from the object m with a decoder of the default
// configuration (no hooks, no weak conversions, default tag key). Fails with
// "Incompatible Type : ptr : Looking For Struct" when target is null or not
// a record, or with the failure that ended the walk.
template <class T>
apperrors::Status DecodePath(const Value& m, T* target) {
  DecoderConfig config;
  config.tag_name = std::string(kDefaultTagName);
  const Decoder d = internal::DecoderAccess::Make(&config);
  return d.DecodePath(m, target).status();
}

// Replaces the list *target with a new one, one element per object of ms,
// each filled by path (see above). Fails only with "Incompatible Value,
// Looking For Slice : ptr : <kind>" when target is null or not a list.
template <class T>
apperrors::Status DecodeSlicePath(const Value::List& ms, T* target) {
  if constexpr (internal::List<T> || internal::NullableList<T>) {
    if (target != nullptr) {
      if constexpr (internal::List<T>) {
        internal::FillSliceByPath(ms, *target);
      } else {
        internal::FillSliceByPath(ms, target->emplace());
      }
      return apperrors::Status::Ok();
    }
  }
  return apperrors::Status::InvalidArgument("Incompatible Value, Looking For Slice : ptr : " +
                                            internal::KindNameOfType<T>());
}

}  // namespace mapdecode
