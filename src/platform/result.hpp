#pragma once
// The one error-sentence type: every fallible operation returns Result<T>, which holds
// either its value or a complete sentence for the user. Nothing is thrown across a command.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qel {

struct Error {
  std::string sentence;
  bool operator==(const Error&) const = default;
};

inline Error fail(std::string sentence) { return Error{std::move(sentence)}; }
inline Error fail_with(std::string_view sentence) { return Error{std::string(sentence)}; }

// E is Error for every user-facing operation; a layer may carry a richer error of its own
// (the HTTP layer's kinds) and turn it into a sentence at its edge.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The sentence for Error, the error itself otherwise.
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>) return (std::get<1>(v_).sentence);
    else return (std::get<1>(v_));
  }
  E take_error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <>
class [[nodiscard]] Result<void, Error> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_->sentence; }
  Error take_error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace qel
