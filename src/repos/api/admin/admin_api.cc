#include "repos/api/admin/admin_api.h"

#include "api/api.h"
#include "config/config.h"

namespace repos::api::admin {

apperrors::Result<models::Accounts> AdminApi::GetAccounts() const {
  models::AccountsResponse answer;
  apperrors::Status got =
      ::api::Processor().Get(config::Api().Accounts, ::api::Body::None(), &answer, false);
  if (!got.ok()) return ::api::ParseApiError(got);
  return answer.accounts.value_or(models::Accounts{});
}

}  // namespace repos::api::admin
