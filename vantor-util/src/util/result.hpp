/*
 * Holds either a success value or an error in one object, which callers test before reading.
 * unexpected() wraps an error in a type of its own, so a return statement can pick the error side
 * even when T and E are the same. Reading the side that is not held aborts the process instead of
 * throwing. The void form stores just an optional error, and its absence means success.
 */
#pragma once
// Errors as values: a small stand-in for std::expected (GCC 12 lacks it).
//   Result<int, Err> f() { if (bad) return unexpected(Err{...}); return 42; }
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantor {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // The constraints keep this template from taking a Result or an Unexpected<E>, which must reach
  // the copy, move and error constructors instead.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Unexpected<E>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  // For Result<bool, E> this reports success, not the stored bool; read that with operator*.
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  // Moving the value out does not change the state: has_value() stays true over a moved-from T.
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check_error(); return std::get<1>(v_); }
  const E& error() const& { check_error(); return std::get<1>(v_); }
  E&& error() && { check_error(); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check() const { if (!has_value()) std::abort(); }
  void check_error() const { if (has_value()) std::abort(); }
  // Index 0 is the value and 1 the error. Access goes by index because std::get by type would not
  // compile when T and E are the same.
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Leaves err_ empty, so a default-constructed result is a success.
  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Unexpected<G>&& u) : err_(std::in_place, std::move(u.error)) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Unexpected<G>& u) : err_(std::in_place, u.error) {}

  bool has_value() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { if (!has_value()) std::abort(); }

  E& error() & { if (has_value()) std::abort(); return *err_; }
  const E& error() const& { if (has_value()) std::abort(); return *err_; }
  E&& error() && { if (has_value()) std::abort(); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace vantor
