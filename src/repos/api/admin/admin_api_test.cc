/*
 * Checks GetAccounts against the scripted cloud fake in one test: a two-account answer, an empty
 * list, a refused request and a non-JSON body, reading both the results and the request the fake
 * recorded.
 */
#include "repos/api/admin/admin_api.h"

#include <gtest/gtest.h>

#include "repos/api/testing/remote_test.h"

namespace repos::api::admin {
namespace {

using ::api::testing::Answer;
using repos::api::testing::cloud;

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);

class AdminApiTest : public repos::api::testing::RemoteRepoTest {};

TEST_F(AdminApiTest, ListsAccountsInTheAnswersOrder) {
  cloud->Script(
      Answer{200, "", {}, R"({"accounts":[{"id":9,"email":"b@x"},{"id":3,"email":"a@x"}]})"});
  auto accounts = AdminApi().GetAccounts();
  ASSERT_TRUE(accounts.ok());
  ASSERT_EQ(2u, accounts->size());
  // The order is kept as answered: id 9 comes first although id 3 is lower.
  EXPECT_EQ(9, (*accounts)[0].id);
  EXPECT_EQ("a@x", (*accounts)[1].email);
  EXPECT_EQ("/api/v1/accounts", cloud->Requests().at(0).target);

  cloud->Script(Answer{200, "", {}, R"({"accounts":[]})"});
  accounts = AdminApi().GetAccounts();
  ASSERT_TRUE(accounts.ok());
  EXPECT_TRUE(accounts->empty());

  cloud->Script(Answer{403, "", {}, "Forbidden"});
  // The 403's plain-text body becomes the status message.
  EXPECT_EQ("Forbidden", AdminApi().GetAccounts().status().message());
  cloud->Script(Answer{200, "", {}, "<html>"});
  EXPECT_FALSE(AdminApi().GetAccounts().ok());
}

}  // namespace
}  // namespace repos::api::admin
