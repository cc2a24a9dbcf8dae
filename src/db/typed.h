// Typed forms of the access functions of db/db.h, for records. A record
// type T takes part by offering, in its own namespace (found by
// argument-dependent lookup; a template there must be constrained to record
// types, or std::vector<T> would match it too):
//   apperrors::Status DecodeDocument(const bsondoc::Document& doc, T* out);
//     (or void): fills *out from a stored document;
//   bsondoc::Document EncodeDocument(const T& record);
//     the record's stored form (needed by InsertUnique and Upsert, and used
//     by Update for its log line's `obj`).
// Decoding first empties the destination: *out = T{} before DecodeDocument,
// so a key the document lacks comes back empty; lists are replaced whole.
// On a failure the destination is untouched. A decoding failure is returned
// unlogged. Safe for concurrent use, as the functions of db/db.h are.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include "db/db.h"

namespace db {

template <class T>
concept Decodable = requires(const bsondoc::Document& d, T* t) { DecodeDocument(d, t); };

template <class T>
concept Encodable = requires(const T& t) {
  { EncodeDocument(t) } -> std::convertible_to<bsondoc::Document>;
};

namespace typed_internal {

template <Decodable T>
apperrors::Status DecodeFresh(const bsondoc::Document& doc, T* out) {
  T fresh{};
  if constexpr (std::is_void_v<decltype(DecodeDocument(doc, &fresh))>) {
    DecodeDocument(doc, &fresh);
  } else {
    apperrors::Status s = DecodeDocument(doc, &fresh);
    if (!s.ok()) return s;
  }
  *out = std::move(fresh);
  return apperrors::Status::Ok();
}

template <Decodable T>
apperrors::Status DecodeAll(const std::vector<bsondoc::Document>& docs, std::vector<T>* out) {
  std::vector<T> records(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    apperrors::Status s = DecodeFresh(docs[i], &records[i]);
    if (!s.ok()) return s;
  }
  *out = std::move(records);
  return apperrors::Status::Ok();
}

}  // namespace typed_internal

// Update: the changed document (return_new) is decoded into *obj.
template <Decodable T>
apperrors::Status Update(std::string_view collection, const Document& selector,
                         const Change& change, T* obj) {
  Document doc;
  if constexpr (Encodable<T>) doc = EncodeDocument(*obj);
  Document before = doc;
  apperrors::Status s = Update(collection, selector, change, &doc);
  if (!s.ok()) return s;
  // Nothing handed back (an upsert without return_new): *obj stays.
  if (doc == before) return s;
  return typed_internal::DecodeFresh(doc, obj);
}

template <Encodable T>
apperrors::Status InsertUnique(std::string_view collection, const std::optional<Document>& selector,
                               const T& obj) {
  return InsertUnique(collection, selector, Document(EncodeDocument(obj)));
}

template <Encodable T>
apperrors::Status Upsert(std::string_view collection, const std::optional<Document>& selector,
                         const T& obj) {
  return Upsert(collection, selector, Document(EncodeDocument(obj)));
}

template <Decodable T>
apperrors::Status FindOne(std::string_view collection, const Document& selector, T* result) {
  Document doc;
  apperrors::Status s = FindOne(collection, selector, &doc);
  if (!s.ok()) return s;
  return typed_internal::DecodeFresh(doc, result);
}

// Find with `one` true.
template <Decodable T>
apperrors::Status Find(std::string_view collection, const Document& selector, T* result) {
  Document doc;
  bool found = false;
  apperrors::Status s = Find(collection, selector, &doc, &found);
  if (!s.ok() || !found) return s;
  return typed_internal::DecodeFresh(doc, result);
}

// Find with `one` false.
template <Decodable T>
apperrors::Status Find(std::string_view collection, const Document& selector,
                       std::vector<T>* result) {
  std::vector<Document> docs;
  apperrors::Status s = Find(collection, selector, &docs);
  if (!s.ok()) return s;
  return typed_internal::DecodeAll(docs, result);
}

template <Decodable T>
apperrors::Status FindAndSort(std::string_view collection, const Document& selector,
                              std::vector<T>* result, const Sorter& sorter) {
  std::vector<Document> docs;
  apperrors::Status s = FindAndSort(collection, selector, &docs, sorter);
  if (!s.ok()) return s;
  return typed_internal::DecodeAll(docs, result);
}

template <Decodable T>
apperrors::Status First(std::string_view collection, const Document& selector, T* result,
                        const Sorter& sorter) {
  Document doc;
  bool found = false;
  apperrors::Status s = First(collection, selector, &doc, sorter, &found);
  if (!s.ok() || !found) return s;
  return typed_internal::DecodeFresh(doc, result);
}

template <Decodable T>
apperrors::Status Pipe(std::string_view collection, const std::vector<Document>& pipeline,
                       std::vector<T>* result) {
  std::vector<Document> docs;
  apperrors::Status s = Pipe(collection, pipeline, &docs);
  if (!s.ok()) return s;
  return typed_internal::DecodeAll(docs, result);
}

}  // namespace db
