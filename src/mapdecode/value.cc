#include "mapdecode/value.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "mapdecode/internal/json_reader.h"

namespace mapdecode {
namespace internal {
namespace {

// Builds the tree with an explicit stack of open containers, so that the
// depth of the text costs no stack of its own.
class TreeBuilder {
 public:
  using Json = nlohmann::json;

  explicit TreeBuilder(NumberMode mode) : mode_(mode) {}

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(Json::number_integer_t i) {
    return Put(mode_ == NumberMode::kExact ? Value(int64_t{i}) : Value(static_cast<double>(i)));
  }
  bool number_unsigned(Json::number_unsigned_t u) {
    return Put(mode_ == NumberMode::kExact ? Value(uint64_t{u}) : Value(static_cast<double>(u)));
  }
  bool number_float(Json::number_float_t d, const Json::string_t& literal) {
    if (!std::isfinite(d) && mode_ == NumberMode::kDoubles) {
      error_ = "number " + literal + " is out of range";
      return false;
    }
    return Put(Value(d));
  }
  bool string(Json::string_t& s) { return Put(Value(std::move(s))); }
  bool binary(Json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return Open(Value(Value::Object{})); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(Value(Value::List{})); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = JsonReaderErrorText(ex.what());
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Places a value in the innermost open container (or as the root) and
  // returns where it now lives.
  Value* Place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = open_.back();
    if (auto* list = parent->list_if()) {
      list->push_back(std::move(v));
      return &list->back();
    }
    auto& slot = (*parent->object_if())[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(Value v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Value container) {
    if (open_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    // Pointers into a list stay valid: a list only grows while it is the
    // innermost open container, and then no deeper pointer is held.
    open_.push_back(Place(std::move(container)));
    return true;
  }

  NumberMode mode_;
  Value root_;
  std::vector<Value*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

apperrors::Result<Value> ReadJson(std::string_view text, NumberMode mode) {
  TreeBuilder builder(mode);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {  // the library reports by exception in a few places
    return apperrors::Status::InvalidArgument(JsonReaderErrorText(e.what()));
  }
  if (!ok) {
    return apperrors::Status::InvalidArgument(builder.error().empty() ? "invalid JSON"
                                                                      : builder.error());
  }
  // Filled in place: g++ 12 warns, wrongly, when a Value is moved straight in.
  apperrors::Result<Value> result(Value::List{});
  result.value() = std::move(builder.root());
  return result;
}

}  // namespace internal

std::string JsonReaderErrorText(std::string_view what) {
  std::string text(what);
  if (auto pos = text.find("] ");
      text.starts_with("[json.exception.") && pos != std::string::npos) {
    text.erase(0, pos + 2);
  }
  static constexpr std::string_view kLastRead = "; last read: '";
  const size_t excerpt = text.find(kLastRead);
  if (excerpt == std::string::npos) return text;
  // What follows the excerpt is at most the token the reader expected, one
  // of the library's fixed names; the excerpt itself may hold anything,
  // those words too, so the suffix is matched at the very end.
  static constexpr std::string_view kExpected[] = {"; expected <uninitialized>",
                                                   "; expected true literal",
                                                   "; expected false literal",
                                                   "; expected null literal",
                                                   "; expected string literal",
                                                   "; expected number literal",
                                                   "; expected '['",
                                                   "; expected '{'",
                                                   "; expected ']'",
                                                   "; expected '}'",
                                                   "; expected ':'",
                                                   "; expected ','",
                                                   "; expected <parse error>",
                                                   "; expected end of input",
                                                   "; expected '[', '{', or a literal",
                                                   "; expected unknown token"};
  std::string suffix;
  for (std::string_view expected : kExpected) {
    if (text.size() >= excerpt + kLastRead.size() + expected.size() && text.ends_with(expected)) {
      suffix = std::string(expected);
      break;
    }
  }
  text.resize(excerpt);
  return text + suffix;
}

apperrors::Result<Value> ParseJson(std::string_view text) {
  return internal::ReadJson(text, internal::NumberMode::kDoubles);
}

namespace {

// The first number of the tree that is not finite, walked without recursion.
const double* FirstNonFinite(const Value& root) {
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (const double* d = v->double_if(); d != nullptr && !std::isfinite(*d)) return d;
    if (const auto* list = v->list_if()) {
      for (const Value& item : *list) pending.push_back(&item);
    } else if (const auto* object = v->object_if()) {
      for (const auto& [key, item] : *object) pending.push_back(&item);
    }
  }
  return nullptr;
}

}  // namespace

apperrors::Result<Value> ParseJsonExact(std::string_view text) {
  auto tree = internal::ReadJson(text, internal::NumberMode::kExact);
  if (tree.ok() && FirstNonFinite(*tree) != nullptr) {
    return apperrors::Status::InvalidArgument("a number is out of range");
  }
  return tree;
}

}  // namespace mapdecode
