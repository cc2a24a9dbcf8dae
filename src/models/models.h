// The shared records of every subsystem, with their JSON and database
// forms. Include this, or only the family header a file needs.
#pragma once

#include "models/accounts.h"
#include "models/bson_form.h"
#include "models/devices.h"
#include "models/downloads.h"
#include "models/events.h"
#include "models/fields.h"
#include "models/file_mover.h"
#include "models/json_form.h"
#include "models/latest_version.h"
#include "models/plays.h"
#include "models/push_frames.h"
#include "models/settings.h"
#include "models/time.h"
#include "models/upload_status.h"
