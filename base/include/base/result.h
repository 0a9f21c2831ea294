#pragma once
// Expected failures travel as values: a Result holds either a value or an error text.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// The error side of a Result: a text meant for the caller (and often for the page).
struct Error {
    std::string message;
};

// Builds the error side; `return base::fail("…");` converts into any Result<T>.
inline Error fail(std::string message) {
    return Error{std::move(message)};
}

template <class T> class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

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

    const std::string& error() const& {
        assert(!ok());
        return std::get<1>(m_state).message;
    }
    Error take_error() && {
        assert(!ok());
        return std::get<1>(std::move(m_state));
    }

    template <class U> T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> m_state;
};

template <> class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    const std::string& error() const& {
        assert(!ok());
        return m_error.message;
    }
    Error take_error() && {
        assert(!ok());
        return std::move(m_error);
    }

private:
    Error m_error;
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
