// A value or an error: how the helper's operations report failure.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltrane::helper {

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> failed(E&& error) {
  return {std::forward<E>(error)};
}

/// Holds either a T or an E.
template <class T, class E>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Failure<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { assert(!ok()); return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Failure<G> failure) : error_(std::move(failure.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { assert(failed_); return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace veltrane::helper
