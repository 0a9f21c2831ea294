#include "approval/cause_chain.h"

#include <cerrno>
#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace approval {

namespace {

bool is_tls_failure(int code) {
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return true;
    default:
        return false;
    }
}

// The request could not even be formed: nothing was handed to the network.
bool is_unformed_request(int code) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return true;
    default:
        return false;
    }
}

// Errors that only connect() reports. libcurl keeps the errno of the last failed connect even
// when a later address of the same host connected ("localhost" tries ::1, then 127.0.0.1), so
// once a connection stood such an errno belongs to an abandoned address, not to this failure.
bool is_connect_only_errno(int os_error) {
    switch (os_error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EINPROGRESS:
    case EALREADY:
    case EADDRNOTAVAIL:
        return true;
    default:
        return false;
    }
}

void append_errno(CauseChain& chain, int os_error) {
    if (os_error != 0)
        chain.push_back(CauseLevel::io_errno(os_error));
}

// A failed receive: the system's error when there is one, else the peer closed early.
CauseLevel receive_failure(int os_error) {
    return os_error != 0 ? CauseLevel::io_errno(os_error)
                         : CauseLevel::io_condition(IoCondition::unexpected_eof);
}

// Finds whether the JSON reader stopped because the text ended.
class EndOfInputProbe final : public nlohmann::json::json_sax_t {
public:
    explicit EndOfInputProbe(std::size_t length) : m_length(length) {}

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        // The reader counts the end of the text as one more character read.
        m_ended = position > m_length;
        return false;
    }

    bool ended() const { return m_ended; }

private:
    std::size_t m_length;
    bool m_ended = false;
};

} // namespace

CauseChain send_failure_chain(const SendFailureFacts& facts) {
    const int code = facts.client_code;
    int os_error = facts.os_error;
    if (facts.tcp_connected && is_connect_only_errno(os_error))
        os_error = 0;

    CauseChain chain;
    if (is_unformed_request(code) || code == CURLE_OK)
        return chain; // the client's error has no source
    if (code == CURLE_OPERATION_TIMEDOUT) {
        chain.push_back(CauseLevel::of(CauseType::time_limit));
        return chain;
    }
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
        // The resolver reports its own codes, not errno: an I/O error of kind other.
        chain.push_back(CauseLevel::of(CauseType::connect));
        chain.push_back(CauseLevel::io_condition(IoCondition::other));
        return chain;
    }
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_PROXY) {
        chain.push_back(CauseLevel::of(CauseType::connect));
        append_errno(chain, os_error);
        return chain;
    }
    if (is_tls_failure(code)) {
        chain.push_back(CauseLevel::of(CauseType::connect));
        chain.push_back(CauseLevel::of(CauseType::tls));
        append_errno(chain, os_error);
        return chain;
    }
    chain.push_back(CauseLevel::of(CauseType::request));
    switch (code) {
    case CURLE_GOT_NOTHING:
        chain.push_back(CauseLevel::io_condition(IoCondition::unexpected_eof));
        break;
    case CURLE_RECV_ERROR:
        chain.push_back(receive_failure(os_error));
        break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        chain.push_back(CauseLevel::io_condition(IoCondition::invalid_data));
        break;
    case CURLE_OUT_OF_MEMORY:
        chain.push_back(CauseLevel::io_errno(ENOMEM));
        break;
    default:
        append_errno(chain, os_error);
        break;
    }
    return chain;
}

bool is_connect_failure(const SendFailureFacts& facts) {
    const int code = facts.client_code;
    if (code == CURLE_OPERATION_TIMEDOUT)
        return !facts.established;
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
           code == CURLE_COULDNT_CONNECT || code == CURLE_PROXY || is_tls_failure(code);
}

bool is_request_failure(const SendFailureFacts& facts) {
    return facts.client_code != CURLE_OK && !is_unformed_request(facts.client_code);
}

CauseChain body_failure_chain(int client_code, int os_error) {
    // A body arrives over a connection that stood.
    if (is_connect_only_errno(os_error))
        os_error = 0;
    CauseChain chain{CauseLevel::of(CauseType::body)};
    switch (client_code) {
    case CURLE_OPERATION_TIMEDOUT:
        chain.push_back(CauseLevel::of(CauseType::time_limit));
        break;
    case CURLE_PARTIAL_FILE:
        chain.push_back(CauseLevel::io_condition(IoCondition::unexpected_eof));
        break;
    case CURLE_RECV_ERROR:
        chain.push_back(receive_failure(os_error));
        break;
    case CURLE_BAD_CONTENT_ENCODING:
        chain.push_back(CauseLevel::io_condition(IoCondition::invalid_data));
        break;
    default:
        append_errno(chain, os_error);
        break;
    }
    return chain;
}

CauseChain json_failure_chain(std::string_view body) {
    return CauseChain{CauseLevel::json_error(json_failure_category(body))};
}

JsonCategory json_failure_category(std::string_view body) {
    EndOfInputProbe probe(body.size());
    // Iterative: no input can make it recurse. A text that this reader accepts was refused by
    // the stricter one (nesting, numbers beyond a double): a syntax complaint.
    nlohmann::json::sax_parse(body, &probe);
    return probe.ended() ? JsonCategory::eof : JsonCategory::syntax;
}

} // namespace approval
