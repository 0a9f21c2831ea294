#pragma once
// Expected failures travel as values: a Result holds either a value or an error. An error
// carries a kind that code decides by, and the text that the caller (often the page) is shown;
// no code compares the texts.

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// What went wrong, for the code that decides what to do next. Kept small: a kind exists only
// where some caller acts on it.
enum class ErrorKind {
    other,            // nothing decides on it: only the text matters
    os,               // a system call failed; the error number is kept
    invalid_input,    // the caller's input was malformed or out of range
    not_found,        // what was asked for does not exist
    too_large,        // the input or file exceeds its size limit
    refused,          // a policy or the current state does not allow it
    timed_out,        // a deadline passed first
    stop_unconfirmed, // an earlier stop could not be confirmed, so new work is blocked
};

// The error side of a Result: a kind, the system's error number for kind os (0 otherwise), and a
// text meant for the caller (and often for the page).
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::other;
    int os_error_number = 0;
};

// Builds the error side; `return base::fail("…");` converts into any Result<T>.
inline Error fail(std::string message) {
    return Error{std::move(message)};
}

// The same with a kind that callers decide by.
inline Error fail(ErrorKind kind, std::string message) {
    return Error{std::move(message), kind};
}

// The same error with `prefix` put before its text (the step that failed, "Open error: "); kind
// and error number stay.
inline Error with_prefix(std::string_view prefix, Error error) {
    error.message.insert(0, prefix);
    return error;
}

// `E` is the error side: base::Error almost everywhere; a result whose failures the caller
// answers with something richer than a text (the value a page call is rejected with) names its
// own, which must be constructible from a base::Error so that KESH_TRY passes plain errors on.
template <class T, class E = Error> class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : m_state(std::in_place_index<1>, std::move(error)) {}
    Result(Error error) requires(!std::is_same_v<E, Error>)
        : m_state(std::in_place_index<1>, E(std::move(error))) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(m_state);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_state);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_state));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const& { return failure().message; }
    ErrorKind error_kind() const { return failure().kind; }
    const E& failure() const& {
        assert(!ok());
        return std::get<1>(m_state);
    }
    E take_error() && {
        assert(!ok());
        return std::get<1>(std::move(m_state));
    }

    template <class U> T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> m_state;
};

template <class E> class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(E error) : m_error(std::move(error)), m_failed(true) {}
    Result(Error error) requires(!std::is_same_v<E, Error>)
        : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    const std::string& error() const& { return failure().message; }
    ErrorKind error_kind() const { return failure().kind; }
    const E& failure() const& {
        assert(!ok());
        return m_error;
    }
    E take_error() && {
        assert(!ok());
        return std::move(m_error);
    }

private:
    E m_error;
    bool m_failed = false;
};

// A successful Result<void>.
inline Result<void> ok() {
    return {};
}

} // namespace base

// Early return: evaluates to the value of a successful Result, or returns its error from the
// enclosing function (whose return type must be constructible from base::Error).
#define KESH_TRY(expression)                                                                       \
    ({                                                                                             \
        auto kesh_try_result_ = (expression);                                                      \
        if (!kesh_try_result_.ok())                                                                \
            return std::move(kesh_try_result_).take_error();                                       \
        std::move(kesh_try_result_).value();                                                       \
    })

// Early return for a Result<void>.
#define KESH_TRY_VOID(expression)                                                                  \
    do {                                                                                           \
        auto kesh_try_result_ = (expression);                                                      \
        if (!kesh_try_result_.ok())                                                                \
            return std::move(kesh_try_result_).take_error();                                       \
    } while (false)
