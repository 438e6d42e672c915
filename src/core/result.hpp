#pragma once
// Every failure of every operation is a DriverError value; nothing is thrown across the protocol.
// Between files, an outcome is a Result: its value (or nothing, for Result<void>) or its error.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel {

struct DriverError {
    std::string code;
    std::string text;
};

inline DriverError driver_error(std::string_view code, std::string text) {
    return DriverError{std::string(code), std::move(text)};
}

// "{code}: {text}", the message of an operation's error response.
inline std::string format_error_message(const DriverError& e) { return e.code + ": " + e.text; }

// An operation's outcome: its value or its DriverError.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::move(value)) {}
    Result(DriverError error) : data_(std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(data_); }
    const T& value() const { return std::get<0>(data_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    DriverError& error() { return std::get<1>(data_); }
    const DriverError& error() const { return std::get<1>(data_); }

private:
    std::variant<T, DriverError> data_;
};

// An outcome with nothing to give back but success: `return {};` or `return error;`.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(DriverError error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    DriverError& error() { return error_; }
    const DriverError& error() const { return error_; }

private:
    DriverError error_;
    bool failed_ = false;
};

}  // namespace quorvel
