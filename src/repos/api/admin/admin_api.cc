/*
 * Fetches the accounts with one GET on the configured route; failures pass through ParseApiError,
 * and an answer lacking the list yields an empty one.
 */
#include "repos/api/admin/admin_api.h"

#include "api/api.h"
#include "config/config.h"

namespace repos::api::admin {

apperrors::Result<models::Accounts> AdminApi::GetAccounts() const {
  auto answer =
      ::api::Processor().Get<models::AccountsResponse>(config::Api().Accounts, ::api::Body::None());
  if (!answer.ok()) return ::api::ParseApiError(answer.status());
  return answer->accounts.value_or(models::Accounts{});
}

}  // namespace repos::api::admin
