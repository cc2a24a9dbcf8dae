/*
 * Turns relaxed extended JSON into the store's Document for tests: libbson parses the text, the
 * store's codec reads the result, and a failure at either step fails the test and yields an empty
 * document.
 */
#include "db/testing/session_fixture.h"

#include <bson/bson.h>

#include <cstdint>

#include "db/bson_codec.h"

namespace db::testing {

Document J(const std::string& text) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<ssize_t>(text.size()), &error);
  if (!b) {
    ADD_FAILURE() << "bad test JSON " << text << ": " << error.message;
    return {};
  }
  auto doc = internal::ReadDocument(b);
  bson_destroy(b);
  if (!doc.ok()) ADD_FAILURE() << doc.status().message();
  return doc.ok() ? *doc : Document{};
}

}  // namespace db::testing
