#pragma once
// Why an authorization request failed to go out, as the page's diagnostic receipts describe it:
// what kind of transport error it was, how deep in the cause chain the operating system's error
// sat, whether TLS was involved and how long the send took. Records are compact JSON objects
// with their members in a fixed order, each beginning with "version" 1.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "approval/authorization.h"
#include "approval/cause_chain.h"

namespace approval::diagnostics {

// How many levels of a cause chain are examined.
inline constexpr std::size_t max_source_depth = 8;

// Durations in receipts are whole milliseconds, capped at 60000.
std::uint64_t capped_milliseconds(std::chrono::steady_clock::duration duration);

struct SendFailureCause {
    std::string_view io_kind;
    std::size_t source_depth = 0;
    bool source_chain_truncated = false;
    bool operator==(const SendFailureCause&) const = default;
};

struct SendIoSupplement {
    std::string_view io_kind;
    std::size_t source_depth = 0;
    bool operator==(const SendIoSupplement&) const = default;
};

struct SendTransportDetail {
    std::string_view io_kind_detail;
    bool native_tls_source = false;
    std::size_t source_depth = 0;
    bool source_chain_truncated = false;
    // Formed when the first I/O error's kind has no transport name of its own.
    std::optional<SendIoSupplement> supplement;
    bool operator==(const SendTransportDetail&) const = default;
};

// The first I/O error within 8 levels, by the cause kinds ("connection_reset", …, "other"),
// or "not_exposed".
SendFailureCause send_failure_cause(const approval::CauseChain& causes);

// The whole examined chain: the first I/O error by the transport kinds (with a supplement for
// the unmapped ones), whether the TLS layer took part, and how many levels were examined.
SendTransportDetail send_transport_detail(const approval::CauseChain& causes);

// The kind names of one I/O error, for the tables.
std::string_view cause_io_kind(const approval::CauseLevel& io_error);
std::string_view transport_io_kind(const approval::CauseLevel& io_error);
// The supplement kind of an I/O error whose transport kind is "unmapped".
std::string_view supplement_io_kind(const approval::CauseLevel& io_error);

// The records, as their channels carry them.
std::string send_failure_receipt_record(const approval::SendFailure& failure,
                                        approval::OriginClass origin_class);
std::string send_failure_cause_record(const SendFailureCause& cause);
std::string send_io_supplement_record(const SendIoSupplement& supplement);
std::string send_transport_detail_record(const SendTransportDetail& detail);

} // namespace approval::diagnostics
