#pragma once
// Standard input for a stream command: the message's `stdin` text becomes the bytes the child
// reads, within fixed limits, and a writer feeds them to the child's input pipe without ever
// blocking the owner loop that drives it. After the last byte the input is closed, so the child
// sees end of input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/spawn.h"

namespace streams {

// The largest `stdin` text accepted, before decoding.
inline constexpr std::size_t encoded_limit = 2'097'152;
// The most bytes a child's input may receive.
inline constexpr std::size_t decoded_limit = 1'048'576;

inline constexpr std::string_view exceeds_limit_text = "Command stdin exceeds limit";
inline constexpr std::string_view invalid_encoding_text = "Invalid command stdin encoding";
inline constexpr std::string_view unavailable_text = "Command stdin unavailable";

// The input bytes for `text` in `encoding` ("utf8" when absent, or "base64": standard alphabet,
// padded). The length of `text` is checked first, then the encoding, then the decoded length.
base::Result<std::string> decode(std::string_view text, std::optional<std::string_view> encoding);

// Feeds bytes to a non-blocking pipe, as far as the pipe takes them on each call.
class Writer {
public:
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;

    // True once every byte was written and the input closed (or there was nothing to write).
    bool done() const { return !m_input.valid(); }
    // The pipe to wait on for writability; -1 when done.
    int descriptor() const { return m_input.get(); }
    // Writes what the pipe accepts now, retrying interrupted writes; closes the input after the
    // last byte. Fails with the system's error text (a child that closed its input gives a broken
    // pipe), or with "write zero" when a write accepts nothing.
    base::Result<void> write_ready();

private:
    friend base::Result<Writer> write(base::process::OwnedFd input,
                                      std::optional<std::string> data);
    Writer(base::process::OwnedFd input, std::string data)
        : m_input(std::move(input)), m_data(std::move(data)) {}

    base::process::OwnedFd m_input;
    std::string m_data;
    std::size_t m_written = 0;
};

// Starts writing `data` to `input` (the parent's end of the child's input pipe). Without data the
// input is closed at once and the writer is done; empty data closes it too. Data without a piped
// input fails with "Command stdin unavailable".
base::Result<Writer> write(base::process::OwnedFd input, std::optional<std::string> data);

} // namespace streams
