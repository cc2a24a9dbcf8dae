// The project's error values: a Status (ok, or a kind and a message) and a
// Result<T> (a value, or a failing Status). Errors travel as values; no
// exception crosses a module boundary.
// Values are immutable once made and safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace apperrors {

// Kinds that callers branch on. kApi carries an HTTP status (see
// Status::http_status); the others are the store's and the service's own.
enum class Code {
  kOk = 0,
  kNotFound,
  kAlreadyExists,
  kInvalidArgument,
  kUnavailable,
  kDeadlineExceeded,
  kPermissionDenied,
  kUnauthenticated,
  kFailedPrecondition,
  kApi,
  kInternal,
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  Status(Code code, std::string message, int http_status = 0)
      : code_(code), message_(std::move(message)), http_status_(http_status) {}

  static Status Ok() { return Status(); }
  static Status NotFound(std::string m) { return {Code::kNotFound, std::move(m)}; }
  static Status AlreadyExists(std::string m) { return {Code::kAlreadyExists, std::move(m)}; }
  static Status InvalidArgument(std::string m) { return {Code::kInvalidArgument, std::move(m)}; }
  static Status Unavailable(std::string m) { return {Code::kUnavailable, std::move(m)}; }
  static Status DeadlineExceeded(std::string m) { return {Code::kDeadlineExceeded, std::move(m)}; }
  static Status PermissionDenied(std::string m) { return {Code::kPermissionDenied, std::move(m)}; }
  static Status Unauthenticated(std::string m) { return {Code::kUnauthenticated, std::move(m)}; }
  static Status FailedPrecondition(std::string m) {
    return {Code::kFailedPrecondition, std::move(m)};
  }
  static Status Internal(std::string m) { return {Code::kInternal, std::move(m)}; }
  // A failure of a remote request: the HTTP status and the cause's text.
  static Status Api(int http_status, std::string m) {
    return {Code::kApi, std::move(m), http_status};
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // The error's text, as shown to users where the system names a sentence.
  const std::string& message() const { return message_; }
  int http_status() const { return http_status_; }

  bool Is(Code code) const { return code_ == code; }
  // Drops the status on purpose, where the failure is already reported or
  // changes nothing; the call site says which.
  void IgnoreError() const {}
  friend bool operator==(const Status& a, const Status& b) {
    return a.code_ == b.code_ && a.message_ == b.message_ && a.http_status_ == b.http_status_;
  }

 private:
  Code code_ = Code::kOk;
  std::string message_;
  int http_status_ = 0;
};

// A value of T, or the Status of why there is none. A Result made from an ok
// Status is a programming error and holds an internal failure instead.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status)) {  // NOLINT
    if (std::get<Status>(v_).ok()) v_ = Status::Internal("Result made from an ok Status");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T value_or(T other) const& { return ok() ? std::get<T>(v_) : std::move(other); }
  // Drops the value and the status on purpose (see Status::IgnoreError).
  void IgnoreError() const {}

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace apperrors

#define LV_CONCAT_INNER(a, b) a##b
#define LV_CONCAT(a, b) LV_CONCAT_INNER(a, b)

// Returns the Status of `expr` from the calling function when it failed.
#define RETURN_IF_ERROR(expr)                \
  do {                                       \
    ::apperrors::Status lv_status_ = (expr); \
    if (!lv_status_.ok()) return lv_status_; \
  } while (0)

// `ASSIGN_OR_RETURN(auto x, Foo());` declares x from Foo()'s value, or returns
// its Status.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(LV_CONCAT(lv_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.status();         \
  lhs = std::move(tmp).value()
