// How a failed send is read: libcurl's result and errno become the cause chain, and the chain
// becomes the cause and transport receipts.

#include <gtest/gtest.h>

#include <cerrno>

#include <curl/curl.h>

#include "approval/cause_chain.h"
#include "approval/diagnostics/send.h"

using approval::CauseChain;
using approval::CauseLevel;
using approval::CauseType;
using approval::IoCondition;
using namespace approval::diagnostics;

namespace {

CauseChain levels_without_io(std::size_t count) {
    return CauseChain(count, CauseLevel::of(CauseType::request));
}

} // namespace

TEST(SendDiagnostics, LibcurlResultsBecomeTheCauseChain) {
    const struct {
        const char* name;
        approval::SendFailureFacts facts;
        SendFailureCause cause;
        SendTransportDetail transport;
        bool connect;
        bool request;
    } cases[] = {
        {"refused",
         {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, false},
         {"other", 2, false},
         {"connection_refused", false, 2, false, {}},
         true,
         true},
        {"unreachable",
         {CURLE_COULDNT_CONNECT, EHOSTUNREACH, false, false},
         {"other", 2, false},
         {"host_unreachable", false, 2, false, {}},
         true,
         true},
        {"connect without errno",
         {CURLE_COULDNT_CONNECT, 0, false, false},
         {"not_exposed", 1, false},
         {"not_exposed", false, 1, false, {}},
         true,
         true},
        {"name not resolved",
         {CURLE_COULDNT_RESOLVE_HOST, 0, false, false},
         {"other", 2, false},
         {"other", false, 2, false, {}},
         true,
         true},
        {"TLS refused plain HTTP",
         {CURLE_SSL_CONNECT_ERROR, 0, true, false},
         {"not_exposed", 2, false},
         {"not_exposed", true, 2, false, {}},
         true,
         true},
        // libcurl keeps the errno of an abandoned address (::1 refused, 127.0.0.1 connected).
        {"TLS with a stale connect errno",
         {CURLE_SSL_CONNECT_ERROR, ECONNREFUSED, true, false},
         {"not_exposed", 2, false},
         {"not_exposed", true, 2, false, {}},
         true,
         true},
        {"TLS reset by the peer",
         {CURLE_SSL_CONNECT_ERROR, ECONNRESET, true, false},
         {"connection_reset", 3, false},
         {"connection_reset", true, 3, false, {}},
         true,
         true},
        {"certificate not trusted",
         {CURLE_PEER_FAILED_VERIFICATION, 0, true, false},
         {"not_exposed", 2, false},
         {"not_exposed", true, 2, false, {}},
         true,
         true},
        {"time limit before connecting",
         {CURLE_OPERATION_TIMEDOUT, 0, false, false},
         {"not_exposed", 1, false},
         {"not_exposed", false, 1, false, {}},
         true,
         true},
        {"time limit waiting for headers",
         {CURLE_OPERATION_TIMEDOUT, 0, true, true},
         {"not_exposed", 1, false},
         {"not_exposed", false, 1, false, {}},
         false,
         true},
        {"closed without an answer",
         {CURLE_GOT_NOTHING, 0, true, true},
         {"unexpected_eof", 2, false},
         {"unexpected_eof", false, 2, false, {}},
         false,
         true},
        {"broken pipe while sending",
         {CURLE_SEND_ERROR, EPIPE, true, true},
         {"broken_pipe", 2, false},
         {"broken_pipe", false, 2, false, {}},
         false,
         true},
        {"reset while receiving",
         {CURLE_RECV_ERROR, ECONNRESET, true, true},
         {"connection_reset", 2, false},
         {"connection_reset", false, 2, false, {}},
         false,
         true},
        {"garbled answer",
         {CURLE_WEIRD_SERVER_REPLY, 0, true, true},
         {"invalid_data", 2, false},
         {"invalid_data", false, 2, false, {}},
         false,
         true},
        {"malformed URL",
         {CURLE_URL_MALFORMAT, 0, false, false},
         {"not_exposed", 0, false},
         {"not_exposed", false, 0, false, {}},
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CauseChain chain = approval::send_failure_chain(c.facts);
        EXPECT_EQ(send_failure_cause(chain), c.cause);
        EXPECT_EQ(send_transport_detail(chain), c.transport);
        EXPECT_EQ(approval::is_connect_failure(c.facts), c.connect);
        EXPECT_EQ(approval::is_request_failure(c.facts), c.request);
    }
}

TEST(SendDiagnostics, ErrnoKindsOfBothTables) {
    const struct {
        int os_error;
        const char* cause;
        const char* transport;
        const char* supplement; // for "unmapped"
    } cases[] = {
        {ECONNREFUSED, "other", "connection_refused", nullptr},
        {ECONNRESET, "connection_reset", "connection_reset", nullptr},
        {ECONNABORTED, "connection_aborted", "connection_aborted", nullptr},
        {ENETDOWN, "other", "network_down", nullptr},
        {EADDRINUSE, "other", "addr_in_use", nullptr},
        {EADDRNOTAVAIL, "other", "addr_not_available", nullptr},
        {ETIMEDOUT, "timed_out", "timed_out", nullptr},
        {ENOTCONN, "not_connected", "not_connected", nullptr},
        {EPERM, "permission_denied", "permission_denied", nullptr},
        {EACCES, "permission_denied", "permission_denied", nullptr},
        {EINVAL, "invalid_input", "invalid_input", nullptr},
        {EAGAIN, "other", "would_block", nullptr},
        {EINTR, "other", "interrupted", nullptr},
        {ENOSYS, "other", "unsupported", nullptr},
        {ENOTSUP, "other", "unsupported", nullptr},
        {ENOMEM, "other", "out_of_memory", nullptr},
        {ENOENT, "other", "unmapped", "not_found"},
        {EEXIST, "other", "unmapped", "already_exists"},
        {ENOTDIR, "other", "unmapped", "not_a_directory"},
        {EROFS, "other", "unmapped", "read_only_filesystem"},
        {ESTALE, "other", "unmapped", "stale_network_file_handle"},
        {ENOSPC, "other", "unmapped", "storage_full"},
        {EDQUOT, "other", "unmapped", "quota_exceeded"},
        {ETXTBSY, "other", "unmapped", "executable_file_busy"},
        {EDEADLK, "other", "unmapped", "deadlock"},
        {EXDEV, "other", "unmapped", "crosses_devices"},
        {ENAMETOOLONG, "other", "unmapped", "invalid_filename"},
        {E2BIG, "other", "unmapped", "argument_list_too_long"},
        {ELOOP, "other", "unmapped", "unknown"},
        {EINPROGRESS, "other", "unmapped", "unknown"},
        {EMFILE, "other", "unmapped", "unknown"},
        {EIO, "other", "unmapped", "unknown"},
        {ECHILD, "other", "unmapped", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os_error);
        // The I/O error two levels down, as a connect failure carries it.
        const CauseChain chain{CauseLevel::of(CauseType::connect),
                               CauseLevel::io_errno(c.os_error)};
        EXPECT_EQ(send_failure_cause(chain), (SendFailureCause{c.cause, 2, false}));
        const auto detail = send_transport_detail(chain);
        EXPECT_EQ(detail.io_kind_detail, c.transport);
        if (c.supplement)
            EXPECT_EQ(detail.supplement, (SendIoSupplement{c.supplement, 2}));
        else
            EXPECT_FALSE(detail.supplement);
    }
}

TEST(SendDiagnostics, ChainDepthAndTlsFindings) {
    const struct {
        const char* name;
        CauseChain chain;
        SendFailureCause cause;
        SendTransportDetail transport;
    } cases[] = {
        {"no source", {}, {"not_exposed", 0, false}, {"not_exposed", false, 0, false, {}}},
        {"eight levels, none I/O",
         levels_without_io(8),
         {"not_exposed", 8, false},
         {"not_exposed", false, 8, false, {}}},
        {"nine levels, none I/O",
         levels_without_io(9),
         {"not_exposed", 8, true},
         {"not_exposed", false, 8, true, {}}},
        {"I/O only at the ninth level",
         [] {
             auto chain = levels_without_io(8);
             chain.push_back(CauseLevel::io_errno(ECONNRESET));
             return chain;
         }(),
         {"not_exposed", 8, true},
         {"not_exposed", false, 8, true, {}}},
        {"TLS below the first I/O error counts, later I/O errors do not",
         {CauseLevel::io_errno(EPIPE), CauseLevel::of(CauseType::tls),
          CauseLevel::io_errno(ENOENT)},
         {"broken_pipe", 1, false},
         {"broken_pipe", true, 3, false, {}}},
        {"an I/O error wrapping the TLS layer's",
         [] {
             auto wrapped = CauseLevel::io_condition(IoCondition::other);
             wrapped.wraps_tls = true;
             return CauseChain{CauseLevel::of(CauseType::request), wrapped};
         }(),
         {"other", 2, false},
         {"other", true, 2, false, {}}},
        {"a write that wrote nothing",
         {CauseLevel::of(CauseType::request), CauseLevel::io_condition(IoCondition::write_zero)},
         {"other", 2, false},
         {"unmapped", false, 2, false, SendIoSupplement{"write_zero", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send_failure_cause(c.chain), c.cause);
        EXPECT_EQ(send_transport_detail(c.chain), c.transport);
    }
}

TEST(SendDiagnostics, RecordsKeepTheirMemberOrder) {
    approval::SendFailure failure;
    failure.timed_out = true;
    failure.request = true;
    failure.send_started = std::chrono::steady_clock::time_point{};
    failure.failed_at = failure.send_started + std::chrono::microseconds(8'003'999);
    EXPECT_EQ(send_failure_receipt_record(failure, approval::OriginClass::canonical_production),
              R"({"version":1,"timeout":true,"connect":false,"request":true,"elapsedMs":8003,)"
              R"("originClass":"canonical_production","platform":"linux"})");
    // Durations are capped, and one too long to compute is the cap too.
    failure.failed_at = failure.send_started + std::chrono::hours(2);
    EXPECT_NE(send_failure_receipt_record(failure, approval::OriginClass::unknown)
                  .find(R"("elapsedMs":60000,)"),
              std::string::npos);
    EXPECT_EQ(capped_milliseconds(std::chrono::steady_clock::duration::max()), 60000u);

    EXPECT_EQ(send_failure_cause_record({"connection_reset", 2, false}),
              R"({"version":1,"ioKind":"connection_reset","sourceDepth":2,)"
              R"("sourceChainTruncated":false})");
    EXPECT_EQ(send_io_supplement_record({"not_found", 3}),
              R"({"version":1,"ioKind":"not_found","osFamily":"not_windows","sourceDepth":3})");
    EXPECT_EQ(send_transport_detail_record({"unmapped", true, 8, true, {}}),
              R"({"version":1,"ioKindDetail":"unmapped","nativeTlsSource":true,"sourceDepth":8,)"
              R"("sourceChainTruncated":true})");
}
