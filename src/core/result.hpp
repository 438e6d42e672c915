#pragma once
// Every failure of every operation is a DriverError value; nothing is thrown across the protocol.

#include <string>
#include <utility>
#include <variant>

namespace quorvel {

struct DriverError {
    std::string code;
    std::string text;
};

inline DriverError driver_error(std::string code, std::string text) {
    return DriverError{std::move(code), std::move(text)};
}

// "{code}: {text}", the message of an operation's error response.
inline std::string format_error_message(const DriverError& e) { return e.code + ": " + e.text; }

struct Unit {};

// An operation's outcome: its value or its DriverError.
template <class T>
class Result {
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

}  // namespace quorvel
