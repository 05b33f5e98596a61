#pragma once

#include <concepts>
#include <string>
#include <utility>
#include <variant>

namespace brenvik {

// What went wrong, in words for the debug log or for the failure the caller reports.
struct Failure {
    std::string text;
};

inline Failure fail(std::string text) {
    return Failure{std::move(text)};
}

// The value of a step that has nothing to give back.
struct Done {};

// A value or the text of a failure: the one way a step below the reporting module says that it
// failed. `Result<>` carries no value; `return {};` is its success.
template <typename T = Done>
class [[nodiscard]] Result {
  public:
    Result() requires std::same_as<T, Done> : state_(std::in_place_index<0>, Done{}) {}
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.text)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only on failure.
    const std::string& error() const { return std::get<1>(state_); }

    // Only on success.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

  private:
    std::variant<T, std::string> state_;
};

}  // namespace brenvik
