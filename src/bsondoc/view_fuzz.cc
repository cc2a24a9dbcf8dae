// Any bytes a server hands back must be refused or read without a fault:
// whatever opens must read whole, alike twice, and find each of its keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bsondoc/view.h"

namespace {

// Equal keys and types all the way down (values compared as such would
// make a NaN differ from itself).
bool SameShape(const bsondoc::Value& a, const bsondoc::Value& b);

bool SameShape(const bsondoc::Document& a, const bsondoc::Document& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.fields()[i].first != b.fields()[i].first) return false;
    if (!SameShape(a.fields()[i].second, b.fields()[i].second)) return false;
  }
  return true;
}

bool SameShape(const bsondoc::Value& a, const bsondoc::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.document_if()) return SameShape(*a.document_if(), *b.document_if());
  if (a.array_if()) {
    if (a.array_if()->size() != b.array_if()->size()) return false;
    for (size_t i = 0; i < a.array_if()->size(); ++i) {
      if (!SameShape((*a.array_if())[i], (*b.array_if())[i])) return false;
    }
    return true;
  }
  if (a.double_if()) return true;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto view = bsondoc::DocumentView::Open(data, size);
  if (!view.ok()) return 0;
  const bsondoc::Document doc = view->ToDocument();
  if (doc.size() != view->size() || !SameShape(view->ToDocument(), doc)) std::abort();
  bsondoc::DocumentView::KeyCursor keys(*view);
  for (const auto& [key, value] : doc) {
    auto found = keys.Find(key);
    if (!found.has_value() || found->key() != key) std::abort();
  }
  return 0;
}
