#pragma once
// The value-or-error type that every fallible host operation returns, and the
// time and path helpers every host module shares. The rest of base/: json.h (the
// JSON alias), text.h (trimming), files.h (atomic file writes).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vm {

// A value, or the user-readable sentence that explains why there is none.
// Errors never cross the command boundary as exceptions, and none is dropped
// unread: a call whose failure truly does not matter says so where it is made.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Lets a handler return anything its value type can be made from (for example a
  // plain JSON record where the result is an ordered one).
  template <class U>
  requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Result> &&
           std::is_constructible_v<T, U&&>) Result(U&& value)
      : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  static Result failure(std::string sentence) { return Result(Error{std::move(sentence)}); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(state_).sentence; }

 private:
  struct Error {
    std::string sentence;
  };
  explicit Result(Error e) : state_(std::in_place_index<1>, std::move(e)) {}
  std::variant<T, Error> state_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Status(Unit{}); }

// Helper so `return fail("...")` converts into any Result<T>.
struct [[nodiscard]] Failure {
  std::string sentence;
  template <class T>
  operator Result<T>() const {
    return Result<T>::failure(sentence);
  }
};
inline Failure fail(std::string sentence) { return Failure{std::move(sentence)}; }

// Propagates the error of a fallible expression, else yields its value.
#define VM_TRY(var, expr)                                              \
  auto var##_result__ = (expr);                                        \
  if (!var##_result__.ok()) return ::vm::fail(var##_result__.error()); \
  auto& var = var##_result__.value()

// Unix milliseconds; 0 before 1970, saturating at the type's maximum.
int64_t now_unix_ms();
uint64_t now_unix_ms_u64();
unsigned __int128 now_unix_ms_u128();

// A path as UTF-8 text for JSON results; invalid bytes become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// Replaces every invalid UTF-8 sequence with U+FFFD (common/utf8.h).
std::string sanitize_utf8(std::string_view bytes);

}  // namespace vm
