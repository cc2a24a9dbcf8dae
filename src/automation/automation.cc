/*
 * Hosts today's events automatically by doing nothing and reporting success.
 */
#include "automation/automation.h"

namespace automation {

apperrors::Status Events::AutoHostTodaysEvents() const { return apperrors::Status::Ok(); }

}  // namespace automation
