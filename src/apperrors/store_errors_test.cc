/*
 * Pins the store's fixed error texts and kinds, checks that each predicate matches only its own
 * value, and that IsDuplicate finds its word in any case.
 */
#include "apperrors/store_errors.h"

#include <gtest/gtest.h>

namespace apperrors {
namespace {

TEST(StoreErrorsTest, TextsKindsAndPredicates) {
  EXPECT_EQ(RecordNotFound().message(), "The record you were searching for was not found.");
  EXPECT_EQ(RecordNotFound().code(), Code::kNotFound);
  EXPECT_EQ(AlreadyExists().message(), "The record you are trying to add already exists.");
  EXPECT_EQ(AlreadyExists().code(), Code::kAlreadyExists);
  EXPECT_EQ(ClientNotFound().message(), "not found");

  EXPECT_TRUE(IsRecordNotFound(RecordNotFound()));
  // Both have kind kNotFound, so only their differing texts keep them apart.
  EXPECT_FALSE(IsRecordNotFound(ClientNotFound()));
  EXPECT_FALSE(IsClientNotFound(RecordNotFound()));
  EXPECT_FALSE(IsRecordNotFound(Status::NotFound("other")));
  EXPECT_TRUE(IsAlreadyExists(AlreadyExists()));
  // A server duplicate-key failure shares the kind but not the text, so IsAlreadyExists rejects
  // it; IsDuplicate is the check for it.
  EXPECT_FALSE(IsAlreadyExists(Status::AlreadyExists("E11000 duplicate key error")));
}

TEST(StoreErrorsTest, DuplicateIsFoundByItsWordInAnyCase) {
  struct Case {
    Status status;
    bool want;
  };
  const Case cases[] = {
      {Status::AlreadyExists("E11000 duplicate key error collection: lorvanta.plays"), true},
      {Status::Internal("Duplicate entry"), true},
      {Status::Internal("DUPLICATE"), true},
      {Status::Internal("dup key"), false},
      {Status::Ok(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.message());
    EXPECT_EQ(IsDuplicate(c.status), c.want);
  }
}

}  // namespace
}  // namespace apperrors
