#include "routes/storage_handlers.h"

#include <fstream>
#include <iterator>
#include <string>

#include "contexts/local/delete_data/delete_data.h"
#include "contexts/local/retrieve_data/retrieve_data.h"
#include "contexts/local/store_data/store_data.h"
#include "mapdecode/json_to_struct.h"
#include "models/fields.h"
#include "models/json_form.h"
#include "routes/answers.h"

namespace routes {
namespace {

struct StorageResource {
  std::string name;
  std::string value;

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

// The whole body, kept in memory or spooled to a file by the server.
apperrors::Result<std::string> ReadBody(const net::Request& r) {
  if (r.body_file.empty()) return r.body;
  std::ifstream in(r.body_file, std::ios::binary);
  std::string body;
  if (in) body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    return apperrors::Status::Internal("cannot read the request body from " + r.body_file);
  }
  return body;
}

// The body's resource; answers 422 itself and returns false when the body
// cannot be read or decoded.
bool ReadStorage(net::ResponseWriter& w, const net::Request& r, StorageResource* out) {
  auto body = ReadBody(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return false;
  }
  StorageRootResource root;
  if (apperrors::Status decoded = mapdecode::JSONToFlatStruct(*body, &root); !decoded.ok()) {
    TriggerUnprocessableRequest(w, decoded);
    return false;
  }
  *out = std::move(root.storage);
  return true;
}

void WriteEntry(net::ResponseWriter& w, const models::LocalStorage& entry) {
  models::JsonWriter json;
  json.BeginObject();
  json.Key("storage");
  models::WriteJson(json, entry);
  json.EndObject();
  w.WriteHeader(201);
  w.Write(json.Take() + "\n");
}

void storageDelete(const std::string& name, net::ResponseWriter& w) {
  if (apperrors::Status deleted = contexts::local::delete_data::DeleteDataContext{name}.Run();
      !deleted.ok()) {
    TriggerUnprocessableRequest(w, deleted);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace

void NewStoragePost(net::ResponseWriter& w, net::Request& r) {
  StorageResource resource;
  if (!ReadStorage(w, r, &resource)) return;
  auto stored = contexts::local::store_data::StoreDataContext{resource.name, resource.value}.Run();
  if (!stored.ok()) {
    TriggerUnprocessableRequest(w, stored.status());
    return;
  }
  WriteEntry(w, *stored);
}

void StorageLookupPost(net::ResponseWriter& w, net::Request& r) {
  StorageResource resource;
  if (!ReadStorage(w, r, &resource)) return;
  auto entry = contexts::local::retrieve_data::RetrieveDataContext{resource.name}.Run();
  if (!entry.ok()) {
    TriggerNotFoundResponse(w, entry.status());
    return;
  }
  WriteEntry(w, *entry);
}

void StorageDelete(net::ResponseWriter& w, net::Request& r) {
  StorageResource resource;
  if (!ReadStorage(w, r, &resource)) return;
  storageDelete(resource.name, w);
}

void StorageDeleteByKey(net::ResponseWriter& w, net::Request& r) {
  const auto key = r.vars.find("key");
  storageDelete(key == r.vars.end() ? std::string() : key->second, w);
}

}  // namespace routes
