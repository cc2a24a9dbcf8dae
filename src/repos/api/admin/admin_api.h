// AdminApi: the cloud service's list of accounts, read through the request
// layer, which the account administration route answers.
// Safe for concurrent use: no state.
#pragma once

#include "apperrors/status.h"
#include "models/accounts.h"

namespace repos::api::admin {

class AdminApi {
 public:
  // GET "v1/accounts": the accounts in the answer's order (none: an empty
  // list). Every failure comes back through ParseApiError.
  apperrors::Result<models::Accounts> GetAccounts() const;
};

}  // namespace repos::api::admin
