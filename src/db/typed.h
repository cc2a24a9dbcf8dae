// Typed forms of the access functions of db/db.h, for records. A record
// type T takes part by offering, in its own namespace (found by
// argument-dependent lookup; a template there must be constrained to record
// types, or std::vector<T> would match it too), one or both of:
//   apperrors::Status DecodeDocument(const bsondoc::DocumentView& doc, T* out);
//     (or void): fills *out straight from a stored document read in place;
//     the reads then build no Document (preferred wherever it is offered);
//   apperrors::Status DecodeDocument(const bsondoc::Document& doc, T* out);
//     (or void): fills *out from a document's values (needed by Update,
//     which reads the document the server hands back as values);
// and, to be written:
//   bsondoc::Document EncodeDocument(const T& record);
//     the record's stored form (needed by InsertUnique and Upsert, and used
//     by Update for its log line's `obj`).
// Decoding first empties the destination: a decoder is given T{}, so a key
// the document lacks comes back empty; lists are replaced whole. On a
// failure the destination is untouched. A decoding failure is returned
// unlogged. Safe for concurrent use, as the functions of db/db.h are.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include "db/db.h"

namespace db {

template <class T>
concept DecodableInPlace = requires(const bsondoc::DocumentView& d, T* t) { DecodeDocument(d, t); };

template <class T>
concept DecodableFromValues = requires(const bsondoc::Document& d, T* t) { DecodeDocument(d, t); };

template <class T>
concept Decodable = DecodableInPlace<T> || DecodableFromValues<T>;

template <class T>
concept Encodable = requires(const T& t) {
  { EncodeDocument(t) } -> std::convertible_to<bsondoc::Document>;
};

namespace typed_internal {

// Calls the record's decoder, which may return a Status or nothing.
template <class Doc, class T>
apperrors::Status CallDecoder(const Doc& doc, T* out) {
  if constexpr (std::is_void_v<decltype(DecodeDocument(doc, out))>) {
    DecodeDocument(doc, out);
    return apperrors::Status::Ok();
  } else {
    return DecodeDocument(doc, out);
  }
}

// Decodes a stored document into *empty, which holds T{}.
template <Decodable T>
apperrors::Status DecodeInto(const bsondoc::DocumentView& view, T* empty) {
  if constexpr (DecodableInPlace<T>) {
    return CallDecoder(view, empty);
  } else {
    return CallDecoder(view.ToDocument(), empty);
  }
}

// Decodes into a fresh record that replaces *out on success only.
template <class Doc, Decodable T>
apperrors::Status DecodeFresh(const Doc& doc, T* out) {
  T fresh{};
  apperrors::Status s;
  if constexpr (std::is_same_v<Doc, bsondoc::DocumentView>) {
    s = DecodeInto(doc, &fresh);
  } else {
    s = CallDecoder(doc, &fresh);
  }
  if (!s.ok()) return s;
  *out = std::move(fresh);
  return apperrors::Status::Ok();
}

// A visitor that decodes the one document it is given into *out.
template <Decodable T>
DocumentVisitor DecodeOneInto(T* out) {
  return [out](const bsondoc::DocumentView& view) { return DecodeFresh(view, out); };
}

// A visitor that decodes each document into a new record at the end of
// *records.
template <Decodable T>
DocumentVisitor AppendTo(std::vector<T>* records) {
  return [records](const bsondoc::DocumentView& view) {
    return DecodeInto(view, &records->emplace_back());
  };
}

// Runs a read of many records; *out is replaced only when it succeeds.
template <Decodable T, class Read>
apperrors::Status ReadAll(std::vector<T>* out, const Read& read) {
  std::vector<T> records;
  apperrors::Status s = read(AppendTo(&records));
  if (!s.ok()) return s;
  *out = std::move(records);
  return apperrors::Status::Ok();
}

}  // namespace typed_internal

// Update: the changed document (return_new) is decoded into *obj.
template <DecodableFromValues T>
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
  return VisitFindOne(collection, selector, typed_internal::DecodeOneInto(result));
}
// FindOne of what `projection` keeps of the document.
template <Decodable T>
apperrors::Status FindOne(std::string_view collection, const Document& selector,
                          const Document& projection, T* result) {
  return VisitFindOne(collection, selector, projection, typed_internal::DecodeOneInto(result));
}

// Find with `one` true.
template <Decodable T>
apperrors::Status Find(std::string_view collection, const Document& selector, T* result) {
  return VisitFind(collection, selector, true, typed_internal::DecodeOneInto(result));
}

// Find with `one` false.
template <Decodable T>
apperrors::Status Find(std::string_view collection, const Document& selector,
                       std::vector<T>* result) {
  return typed_internal::ReadAll(result, [&](const DocumentVisitor& visit) {
    return VisitFind(collection, selector, false, visit);
  });
}

template <Decodable T>
apperrors::Status FindAndSort(std::string_view collection, const Document& selector,
                              std::vector<T>* result, const Sorter& sorter) {
  return typed_internal::ReadAll(result, [&](const DocumentVisitor& visit) {
    return VisitFindAndSort(collection, selector, sorter, visit);
  });
}

template <Decodable T>
apperrors::Status First(std::string_view collection, const Document& selector, T* result,
                        const Sorter& sorter) {
  return VisitFirst(collection, selector, sorter, typed_internal::DecodeOneInto(result));
}

template <Decodable T>
apperrors::Status Pipe(std::string_view collection, const std::vector<Document>& pipeline,
                       std::vector<T>* result) {
  return typed_internal::ReadAll(
      result, [&](const DocumentVisitor& visit) { return VisitPipe(collection, pipeline, visit); });
}

}  // namespace db
