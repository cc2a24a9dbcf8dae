// Automatic event actions run after sign-in and after saving user
// settings. Stateless; safe for concurrent use.
#pragma once

#include "apperrors/status.h"

namespace automation {

class Events {
 public:
  // Hosting today's events automatically: does nothing and succeeds.
  apperrors::Status AutoHostTodaysEvents() const;
};

}  // namespace automation
