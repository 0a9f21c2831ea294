#include "streams/command_stdin.h"

#include <cerrno>

#include <unistd.h>

#include "base/crypto.h"
#include "base/os_error.h"

namespace streams {

base::Result<std::string> decode(std::string_view text, std::optional<std::string_view> encoding) {
    // The text's own length is bounded before anything is decoded, so an oversized request costs
    // nothing beyond reading it.
    if (text.size() > encoded_limit)
        return base::fail(std::string(exceeds_limit_text));
    std::string bytes;
    if (!encoding || *encoding == "utf8") {
        bytes.assign(text);
    } else if (*encoding == "base64") {
        auto decoded = base::base64_decode(text);
        if (!decoded)
            return base::fail(std::string(invalid_encoding_text));
        bytes.assign(decoded->begin(), decoded->end());
    } else {
        return base::fail(std::string(invalid_encoding_text));
    }
    if (bytes.size() > decoded_limit)
        return base::fail(std::string(exceeds_limit_text));
    return bytes;
}

base::Result<Writer> write(base::process::OwnedFd input, std::optional<std::string> data) {
    if (!data)
        return Writer(base::process::OwnedFd(), std::string());
    if (!input.valid())
        return base::fail(std::string(unavailable_text));
    Writer writer(std::move(input), std::move(*data));
    if (writer.m_data.empty())
        writer.m_input.reset();
    return writer;
}

base::Result<void> Writer::write_ready() {
    while (m_input.valid() && m_written < m_data.size()) {
        const ssize_t count =
            ::write(m_input.get(), m_data.data() + m_written, m_data.size() - m_written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return base::ok(); // the pipe is full; the owner waits until it drains
            const int error = errno;
            m_input.reset();
            return base::os_error(error);
        }
        if (count == 0) {
            m_input.reset();
            return base::fail("write zero");
        }
        m_written += static_cast<std::size_t>(count);
    }
    // Closing after the last byte is what tells the child its input has ended.
    m_input.reset();
    m_data = std::string();
    return base::ok();
}

} // namespace streams
