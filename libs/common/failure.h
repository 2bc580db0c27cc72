// How one component tells another that something failed, everywhere in the
// programs: an English `reason` for the log and the Arabic `userMessage` the
// user reads (empty when the caller words the message itself, as for a
// failure deep inside a step the caller names).
//
//     Result<Picture> decode(path) { ... return Failure{"no such file", "الملف غير موجود"}; }
//     Result<Picture> r = decode(path);
//     if (!r) { logLine("image: %s", r.failure().reason.c_str()); ... }
//
// Result<void> (Result<>) carries success or a Failure only.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

struct Failure {
    Failure(std::string reason, std::string userMessage = {})
        : reason(std::move(reason)), userMessage(std::move(userMessage)) {}

    std::string reason;       // English, for the log
    std::string userMessage;  // Arabic, for the user; may be empty
};

template <typename T = void>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    explicit operator bool() const { return state_.index() == 0; }
    bool ok() const { return state_.index() == 0; }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const Failure& failure() const { return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure)) {}

    explicit operator bool() const { return !failure_; }
    bool ok() const { return !failure_; }
    const Failure& failure() const { return *failure_; }

private:
    std::optional<Failure> failure_;
};
