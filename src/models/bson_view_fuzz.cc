// Records decoded straight from whatever bytes a server hands back: a
// document that opens must decode without a fault, into the same record as
// when it is first read into values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "models/bson_form.h"
#include "models/events.h"
#include "models/plays.h"

namespace {

template <class Record>
void DecodeBoth(const bsondoc::DocumentView& view) {
  Record in_place;
  models::DecodeDocument(view, &in_place);
  Record from_values;
  models::FromDocument(view.ToDocument(), &from_values);
  // Doubles are left out of the comparison: a NaN differs from itself.
  const bsondoc::Document a = models::ToDocument(in_place);
  const bsondoc::Document b = models::ToDocument(from_values);
  if (a.size() != b.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& [key, value] = a.fields()[i];
    if (key != b.fields()[i].first) std::abort();
    if (value.double_if() && std::isnan(*value.double_if())) continue;
    if (!(value == b.fields()[i].second)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto view = bsondoc::DocumentView::Open(data, size);
  if (!view.ok()) return 0;
  DecodeBoth<models::Play>(*view);
  DecodeBoth<models::FootballEvent>(*view);
  return 0;
}
