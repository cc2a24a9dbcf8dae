// Desktop routes of the desktop client's key/value storage: store a value,
// look one up, delete one by a name in the body or in the path. None checks
// the session headers.
// Bodies are {"storage": {"name": text, "value": text}}; a missing
// "storage" or key reads as the empty text. A body that cannot be read, or
// is not JSON of that shape (a name or value that is not a text included),
// is answered 422 with the reader's text. Entries are answered as
// {"storage": {"name": ..., "value": ...}} and a line feed.
// Safe for concurrent use; each request is one call of ctx.local_storage.
#pragma once

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

// POST "/new_storage": stores the body's name and value; 201 with the
// stored entry, or 422 with the store's failure.
void NewStoragePost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// POST "/storage": looks up the body's name; 201 with the entry, or 404
// with the failure ("The record you were searching for was not found." for
// a name not stored).
void StorageLookupPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// DELETE "/storage": deletes the body's name. DELETE "/storage/{key}":
// deletes the path's key. Both: 204 with no body, or 422 with the failure
// (the not-found sentence for a name not stored).
void StorageDelete(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
void StorageDeleteByKey(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

}  // namespace routes
