// The texts of the sync cursors that remote fetches send: a time cursor as
// RFC 3339 with whole seconds in the offset it came with, and a revision
// cursor as a whole decimal number.
// Pure functions: safe for concurrent use.
#pragma once

#include <string>

#include "models/time.h"

namespace repos::api::events {

// 2017-08-30T19:22:11Z: the fraction dropped, "Z" for a zero offset, else
// +hh:mm or -hh:mm. A "+" is sent as "%2B", so that the query value is not
// read as a blank by the remote party.
std::string TimeCursorText(const models::Time& t);

// The double rounded to the nearest integer, in decimal (12345).
std::string RevisionCursorText(double revision);

}  // namespace repos::api::events
