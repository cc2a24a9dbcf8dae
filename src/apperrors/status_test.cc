/*
 * Exercises Result and Status through small helpers: Half fails on odd input, Quarter chains two
 * Halfs with ASSIGN_OR_RETURN, and CheckEven uses RETURN_IF_ERROR.
 */
#include "apperrors/status.h"

#include <gtest/gtest.h>

namespace apperrors {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Status::InvalidArgument("odd");
  return n / 2;
}

Result<int> Quarter(int n) {
  ASSIGN_OR_RETURN(int half, Half(n));
  ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Status CheckEven(int n) {
  RETURN_IF_ERROR(Half(n).status());
  return Status::Ok();
}

TEST(StatusTest, ChainsStopAtTheFirstFailure) {
  EXPECT_EQ(2, *Quarter(8));
  // 6 halves to 3, then Half(3) fails, so Quarter hands back that failure unchanged.
  EXPECT_EQ(Status::InvalidArgument("odd"), Quarter(6).status());
  EXPECT_TRUE(CheckEven(4).ok());
  EXPECT_EQ(Code::kInvalidArgument, CheckEven(3).code());
}

TEST(StatusTest, ResultFromOkStatusIsAFailure) {
  // An ok Status cannot make a Result; it becomes an internal failure.
  Result<int> r(Status::Ok());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Code::kInternal, r.status().code());
}

TEST(StatusTest, ApiCarriesItsHttpStatus) {
  Status s = Status::Api(404, "gone");
  EXPECT_EQ(404, s.http_status());
  EXPECT_EQ("gone", s.message());
}

}  // namespace
}  // namespace apperrors
