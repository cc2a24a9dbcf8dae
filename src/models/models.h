// The shared records of every subsystem, with their JSON and database
// forms. Include this, or only the family header a file needs.
#pragma once

#include "models/accounts.h"
#include "models/bson_form.h"
#include "models/devices.h"
#include "models/events.h"
#include "models/fields.h"
#include "models/json_form.h"
#include "models/plays.h"
#include "models/time.h"
