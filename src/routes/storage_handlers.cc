/*
 * Serves the storage routes by decoding the body into StorageRootResource and handing the name,
 * and for a store the value as well, to a store, retrieve or delete context built on
 * ctx.local_storage. A body that cannot be decoded, a failed store and a failed delete answer 422,
 * while any failed lookup answers 404. Stored and found entries answer 201 wrapped under
 * "storage". The two delete routes share one helper and differ only in where the name comes from.
 */
#include "routes/storage_handlers.h"

#include <string>

#include "contexts/local/delete_data/delete_data.h"
#include "contexts/local/retrieve_data/retrieve_data.h"
#include "contexts/local/store_data/store_data.h"
#include "models/fields.h"

namespace routes {
namespace {

struct StorageResource {
  std::string name;
  std::string value;

  // The visitor lists each field's JSON key; both decoding and writing go through it.
  LV_VISIT_FIELDS(StorageResource, s, v) {
    v(models::FieldInfo{"Name", "name", "-"}, s.name);
    v(models::FieldInfo{"Value", "value", "-"}, s.value);
  }
};

struct StorageRootResource {
  StorageResource storage;

  LV_VISIT_FIELDS(StorageRootResource, s, v) {
    v(models::FieldInfo{"Storage", "storage", "-"}, s.storage);
  }
};

void storageDelete(const RouteContext& ctx, const std::string& name, net::ResponseWriter& w) {
  // 204 only after the delete succeeds; any failure, including a name that is not stored, answers
  // 422 with its text.
  if (apperrors::Status deleted =
          contexts::local::delete_data::DeleteDataContext{name, ctx.local_storage}.Run();
      !deleted.ok()) {
    TriggerUnprocessableRequest(w, deleted);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace

void NewStoragePost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  auto body = DecodeBody<StorageRootResource>(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return;
  }
  // Missing keys decode as empty strings, so {} stores the entry ("", "").
  auto stored =
      contexts::local::store_data::StoreDataContext{body->storage.name, body->storage.value,
                                                    ctx.local_storage}
          .Run();
  if (!stored.ok()) {
    TriggerUnprocessableRequest(w, stored.status());
    return;
  }
  // WriteJsonLineAnswer ends the body with a line feed.
  WriteJsonLineAnswer(w, 201, Wrap("storage", *stored));
}

void StorageLookupPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  auto body = DecodeBody<StorageRootResource>(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return;
  }
  // Only the name is read; any value in the body is ignored.
  auto entry =
      contexts::local::retrieve_data::RetrieveDataContext{body->storage.name, ctx.local_storage}
          .Run();
  if (!entry.ok()) {
    // Every lookup failure is 404, including a store that is unreachable, not only a missing name.
    TriggerNotFoundResponse(w, entry.status());
    return;
  }
  // A found entry answers 201, the same as a store.
  WriteJsonLineAnswer(w, 201, Wrap("storage", *entry));
}

void StorageDelete(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  auto body = DecodeBody<StorageRootResource>(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return;
  }
  storageDelete(ctx, body->storage.name, w);
}

void StorageDeleteByKey(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  // The router fills "key" from the path; an absent key falls back to the empty name.
  const auto key = r.vars.find("key");
  storageDelete(ctx, key == r.vars.end() ? std::string() : key->second, w);
}

}  // namespace routes
