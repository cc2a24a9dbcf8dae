// Any bytes a server hands back must be refused or read without a fault:
// whatever opens must read whole, alike twice, and find each of its keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bsondoc/view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto view = bsondoc::DocumentView::Open(data, size);
  if (!view.ok()) return 0;
  const bsondoc::Document doc = view->ToDocument();
  if (doc.size() != view->size() || !(view->ToDocument() == doc)) std::abort();
  bsondoc::DocumentView::KeyCursor keys(*view);
  for (const auto& [key, value] : doc) {
    auto found = keys.Find(key);
    if (!found.has_value() || found->key() != key) std::abort();
  }
  return 0;
}
