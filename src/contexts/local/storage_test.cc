// The key/value storage use cases against the real database.
#include <gtest/gtest.h>

#include <vector>

#include "apperrors/store_errors.h"
#include "contexts/local/delete_data/delete_data.h"
#include "contexts/local/retrieve_data/retrieve_data.h"
#include "contexts/local/store_data/store_data.h"
#include "db/testing/session_fixture.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/local_storage_db.h"

namespace contexts::local {
namespace {

using delete_data::DeleteDataContext;
using retrieve_data::RetrieveDataContext;
using store_data::StoreDataContext;

class StorageTest : public ::db::testing::SessionTest {
 protected:
  std::vector<models::LocalStorage> Stored() {
    std::vector<models::LocalStorage> entries;
    EXPECT_TRUE(::db::Find(repos::db::kLocalStorageTable, {}, &entries).ok());
    return entries;
  }
};

TEST_F(StorageTest, StoringANameAgainKeepsOneEntryWithTheLastValue) {
  auto first = StoreDataContext{"signin.lastUsedUsername", "a@example.com"}.Run();
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(*first, (models::LocalStorage{"signin.lastUsedUsername", "a@example.com"}));
  auto second = StoreDataContext{"signin.lastUsedUsername", "b@example.com"}.Run();
  ASSERT_TRUE(second.ok()) << second.status().message();
  ASSERT_TRUE((StoreDataContext{"version.skip", "2.4.0"}.Run().ok()));

  EXPECT_EQ(Stored().size(), 2u);
  auto read = RetrieveDataContext{"signin.lastUsedUsername"}.Run();
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(read->value, "b@example.com");
  EXPECT_EQ(RetrieveDataContext{"version.skip"}.Run()->value, "2.4.0");
}

TEST_F(StorageTest, ANameNeverStoredIsNotFound) {
  ASSERT_TRUE((StoreDataContext{"version.skip", "2.4.0"}.Run().ok()));
  auto read = RetrieveDataContext{"vyn.version"}.Run();
  EXPECT_EQ(read.status(), apperrors::RecordNotFound());
  EXPECT_EQ(read.status().message(), "The record you were searching for was not found.");
  EXPECT_EQ(DeleteDataContext{"vyn.version"}.Run(), apperrors::RecordNotFound());
  EXPECT_EQ(Stored().size(), 1u) << "a failed delete removes nothing";
}

TEST_F(StorageTest, EmptyNamesAndValuesAreOrdinaryEntries) {
  for (const auto& entry : {models::LocalStorage{"", ""}, models::LocalStorage{"vyn.build", ""}}) {
    SCOPED_TRACE("name \"" + entry.name + "\"");
    auto stored = StoreDataContext{entry.name, entry.value}.Run();
    ASSERT_TRUE(stored.ok()) << stored.status().message();
    EXPECT_EQ(*stored, entry);
    auto read = RetrieveDataContext{entry.name}.Run();
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(*read, entry);
    EXPECT_TRUE(DeleteDataContext{entry.name}.Run().ok());
    EXPECT_EQ(RetrieveDataContext{entry.name}.Run().status(), apperrors::RecordNotFound());
  }
  EXPECT_TRUE(Stored().empty());
}

}  // namespace
}  // namespace contexts::local
