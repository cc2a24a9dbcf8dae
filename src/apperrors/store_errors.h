// The local store's error values and how callers recognise them: the record
// that was not found, the record that already exists, the database client's
// own "not found" (handed on only by db::Update) and a duplicate key.
// Plain values: safe to use from any thread.
#pragma once

#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace apperrors {

inline constexpr std::string_view kRecordNotFoundText =
    "The record you were searching for was not found.";
inline constexpr std::string_view kAlreadyExistsText =
    "The record you are trying to add already exists.";
inline constexpr std::string_view kClientNotFoundText = "not found";

// RecordNotFoundError: kind kNotFound with kRecordNotFoundText. Every call
// returns an equal value (the one shared RecordNotFound).
inline Status RecordNotFound() { return Status::NotFound(std::string(kRecordNotFoundText)); }
inline bool IsRecordNotFound(const Status& s) { return s == RecordNotFound(); }

// AlreadyExistsError: kind kAlreadyExists with kAlreadyExistsText.
inline Status AlreadyExists() { return Status::AlreadyExists(std::string(kAlreadyExistsText)); }
inline bool IsAlreadyExists(const Status& s) { return s == AlreadyExists(); }

// The database client's failure for a find-and-modify that matched nothing:
// kind kNotFound with the text "not found". Not a RecordNotFound.
inline Status ClientNotFound() { return Status::NotFound(std::string(kClientNotFoundText)); }
inline bool IsClientNotFound(const Status& s) { return s == ClientNotFound(); }

// True when the failure is the server's duplicate-key failure: its text holds
// "duplicate", compared without regard to case.
bool IsDuplicate(const Status& s);

}  // namespace apperrors
