#pragma once
// Why an exchange with the authorization service failed, as a chain of causes under the HTTP
// client's error: level 1 is the client error's direct source, level 2 that source's source, and
// so on. libcurl reports a failure as one result code plus the errno of the failing system call,
// so the chain is rebuilt from those by one fixed table (send_failure_chain,
// body_failure_chain): the diagnostic receipts then read every failure the same way, whatever
// layer it came from.

#include <string_view>
#include <vector>

namespace approval {

// What one level of the chain is.
enum class CauseType {
    connect,    // the client's error of establishing the connection (resolve, TCP, TLS)
    request,    // the client's error of sending the request or receiving the response head
    body,       // the client's error of receiving the response body
    time_limit, // the client's own total time limit struck
    tls,        // an error of the TLS layer (OpenSSL)
    io,         // an I/O error: from a system call (errno) or the I/O layer itself
    json,       // the JSON reader's error
};

// The I/O layer's own conditions, for I/O errors that carry no errno.
enum class IoCondition {
    from_errno,     // the kind follows from `os_error`
    unexpected_eof, // the data ended early
    timed_out,      // the I/O layer's time-out
    invalid_data,   // what arrived cannot be read
    invalid_input,  // what was given cannot be used
    write_zero,     // a write accepted no bytes
    other,          // the producer classed it as other, without errno
};

// The JSON reader's error categories.
enum class JsonCategory { eof, syntax, data, io };

struct CauseLevel {
    CauseType type = CauseType::request;
    // For CauseType::io.
    IoCondition condition = IoCondition::other;
    int os_error = 0;
    bool wraps_tls = false; // an I/O error whose inner error is the TLS layer's
    // For CauseType::json.
    JsonCategory json_category = JsonCategory::syntax;

    static CauseLevel of(CauseType type) { return CauseLevel{type}; }
    static CauseLevel io_errno(int os_error) {
        return CauseLevel{CauseType::io, IoCondition::from_errno, os_error};
    }
    static CauseLevel io_condition(IoCondition condition) {
        return CauseLevel{CauseType::io, condition};
    }
    static CauseLevel json_error(JsonCategory category) {
        CauseLevel level{CauseType::json};
        level.json_category = category;
        return level;
    }
    bool operator==(const CauseLevel&) const = default;
};

using CauseChain = std::vector<CauseLevel>;

// What the chain of a send failure needs from libcurl.
struct SendFailureFacts {
    int client_code = 0;        // CURLcode
    int os_error = 0;           // CURLINFO_OS_ERRNO
    bool tcp_connected = false; // a TCP connection stood (CURLINFO_CONNECT_TIME_T > 0)
    bool established = false;   // the connection, TLS included, was ready for the request
};

// The chain under a failure before the response head arrived.
CauseChain send_failure_chain(const SendFailureFacts& facts);

// Whether the client classed the failure as one of establishing the connection: resolve, TCP
// or TLS failures, and a time-out that struck before the connection was ready.
bool is_connect_failure(const SendFailureFacts& facts);

// Whether the client classed the failure as one of sending the request: every failure after the
// request was handed over, except a request the client could not even form (a malformed URL,
// an unsupported scheme).
bool is_request_failure(const SendFailureFacts& facts);

// The chain under a failure to receive a 2xx answer's body (client_code a CURLcode).
CauseChain body_failure_chain(int client_code, int os_error);

// The chain under a body that arrived whole but is not one JSON document.
CauseChain json_failure_chain(std::string_view body);

// The category of the JSON reader's complaint about `body`: eof when the text ended inside a
// document, syntax otherwise.
JsonCategory json_failure_category(std::string_view body);

} // namespace approval
