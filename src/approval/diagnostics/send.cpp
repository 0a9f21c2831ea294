/*
 * Turns a failed send into fixed kind names and JSON records. The cause chain is walked from its
 * front, at most max_source_depth levels deep, and the first I/O error found supplies the kind.
 * That walk feeds both a brief cause and a fuller transport detail, which adds TLS involvement and
 * a supplement for errors the transport table cannot name. The record functions serialise these
 * results, or the failure itself, without looking at the chain again.
 */
#include "approval/diagnostics/send.h"

#include <cerrno>

#include "base/json_text.h"

namespace approval::diagnostics {

using approval::CauseChain;
using approval::CauseLevel;
using approval::CauseType;
using approval::IoCondition;

namespace {

constexpr std::string_view not_exposed = "not_exposed";

// Levels count from 1, so an I/O error at index 2 sets level to 3. When none is found, level keeps
// the caller's value and the result is null. The pointer refers into causes and must not outlive
// it.
const CauseLevel* first_io_error(const CauseChain& causes, std::size_t& level) {
    const std::size_t examined = std::min(causes.size(), max_source_depth);
    for (std::size_t index = 0; index < examined; ++index) {
        if (causes[index].type == CauseType::io) {
            level = index + 1;
            return &causes[index];
        }
    }
    return nullptr;
}

} // namespace

std::uint64_t capped_milliseconds(std::chrono::steady_clock::duration duration) {
    constexpr std::uint64_t cap = 60'000;
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    // Negative values must be caught before the conversion to unsigned: -5 would wrap to a huge
    // number and come out as 60000 instead of 0.
    if (milliseconds.count() < 0)
        return 0;
    return std::min(static_cast<std::uint64_t>(milliseconds.count()), cap);
}

// os_error counts only when the condition is from_errno. This table is coarser than
// transport_io_kind: EHOSTUNREACH ends as "other" here but has its own name there.
std::string_view cause_io_kind(const CauseLevel& io_error) {
    switch (io_error.condition) {
    case IoCondition::unexpected_eof:
        return "unexpected_eof";
    case IoCondition::timed_out:
        return "timed_out";
    case IoCondition::invalid_data:
        return "invalid_data";
    case IoCondition::invalid_input:
        return "invalid_input";
    case IoCondition::write_zero:
    case IoCondition::other:
        return "other";
    case IoCondition::from_errno:
        break;
    }
    switch (io_error.os_error) {
    case ECONNRESET:
        return "connection_reset";
    case ECONNABORTED:
        return "connection_aborted";
    case EPIPE:
        return "broken_pipe";
    case ETIMEDOUT:
        return "timed_out";
    case ENOTCONN:
        return "not_connected";
    case EPERM:
    case EACCES:
        return "permission_denied";
    case EINVAL:
        return "invalid_input";
    default:
        return "other"; // ECONNREFUSED included
    }
}

// "unmapped" also steers control: send_transport_detail compares against it to decide on a
// supplement, so renaming it here alone would silently end the supplements. A condition of other
// stays "other" and gets none.
std::string_view transport_io_kind(const CauseLevel& io_error) {
    switch (io_error.condition) {
    case IoCondition::unexpected_eof:
        return "unexpected_eof";
    case IoCondition::timed_out:
        return "timed_out";
    case IoCondition::invalid_data:
        return "invalid_data";
    case IoCondition::invalid_input:
        return "invalid_input";
    case IoCondition::other:
        return "other";
    case IoCondition::write_zero:
        return "unmapped";
    case IoCondition::from_errno:
        break;
    }
    switch (io_error.os_error) {
    case ECONNREFUSED:
        return "connection_refused";
    case ECONNRESET:
        return "connection_reset";
    case ECONNABORTED:
        return "connection_aborted";
    case EHOSTUNREACH:
        return "host_unreachable";
    case ENETUNREACH:
        return "network_unreachable";
    case ENETDOWN:
        return "network_down";
    case EADDRINUSE:
        return "addr_in_use";
    case EADDRNOTAVAIL:
        return "addr_not_available";
    case EPIPE:
        return "broken_pipe";
    case ETIMEDOUT:
        return "timed_out";
    case ENOTCONN:
        return "not_connected";
    case EPERM:
    case EACCES:
        return "permission_denied";
    case EINVAL:
        return "invalid_input";
    case EAGAIN:
        return "would_block";
    case EINTR:
        return "interrupted";
    case ENOSYS:
    case ENOTSUP:
        return "unsupported";
    case ENOMEM:
        return "out_of_memory";
    default:
        return "unmapped";
    }
}

// write_zero is tested first because the condition alone names it, whatever os_error holds. For an
// errno example, ENOSPC is "unmapped" in transport_io_kind and becomes "storage_full" here.
std::string_view supplement_io_kind(const CauseLevel& io_error) {
    if (io_error.condition == IoCondition::write_zero)
        return "write_zero";
    switch (io_error.os_error) {
    case ENOENT:
        return "not_found";
    case EEXIST:
        return "already_exists";
    case ENOTDIR:
        return "not_a_directory";
    case EISDIR:
        return "is_a_directory";
    case ENOTEMPTY:
        return "directory_not_empty";
    case EROFS:
        return "read_only_filesystem";
    case ESTALE:
        return "stale_network_file_handle";
    case ENOSPC:
        return "storage_full";
    case ESPIPE:
        return "not_seekable";
    case EDQUOT:
        return "quota_exceeded";
    case EFBIG:
        return "file_too_large";
    case EBUSY:
        return "resource_busy";
    case ETXTBSY:
        return "executable_file_busy";
    case EDEADLK:
        return "deadlock";
    case EXDEV:
        return "crosses_devices";
    case EMLINK:
        return "too_many_links";
    case ENAMETOOLONG:
        return "invalid_filename";
    case E2BIG:
        return "argument_list_too_long";
    default:
        return "unknown"; // ELOOP, EINPROGRESS, ENFILE, EMFILE, EIO and the rest
    }
}

// The depth is the I/O error's level when one is found, otherwise the number of levels examined.
// In a chain of 10 with the I/O error third, the result is depth 3, not truncated; with none in
// the first 8 it is depth 8, truncated. An empty chain gives depth 0.
SendFailureCause send_failure_cause(const CauseChain& causes) {
    std::size_t level = 0;
    if (const CauseLevel* io_error = first_io_error(causes, level))
        return SendFailureCause{cause_io_kind(*io_error), level, false};
    if (causes.size() > max_source_depth)
        return SendFailureCause{not_exposed, max_source_depth, true};
    return SendFailureCause{not_exposed, causes.size(), false};
}

// Unlike in send_failure_cause, source_depth here is the number of levels examined even when an
// I/O error is found. A chain of 10 with an unmapped I/O error third gives depth 8, truncated, and
// a supplement with depth 3.
SendTransportDetail send_transport_detail(const CauseChain& causes) {
    SendTransportDetail detail;
    detail.source_depth = std::min(causes.size(), max_source_depth);
    detail.source_chain_truncated = causes.size() > max_source_depth;
    for (std::size_t index = 0; index < detail.source_depth; ++index)
        detail.native_tls_source |= causes[index].type == CauseType::tls;

    std::size_t level = 0;
    const CauseLevel* io_error = first_io_error(causes, level);
    if (!io_error) {
        detail.io_kind_detail = not_exposed;
        return detail;
    }
    // TLS can be a level of its own or be wrapped by the I/O error, so both signs are combined; a
    // plain assignment would lose what the loop found.
    detail.native_tls_source |= io_error->wraps_tls;
    detail.io_kind_detail = transport_io_kind(*io_error);
    if (detail.io_kind_detail == "unmapped")
        detail.supplement = SendIoSupplement{supplement_io_kind(*io_error), level};
    return detail;
}

std::string send_failure_receipt_record(const approval::SendFailure& failure,
                                        approval::OriginClass origin_class) {
    return base::JsonRecord()
        .integer("version", 1)
        .boolean("timeout", failure.timed_out)
        .boolean("connect", failure.connect)
        .boolean("request", failure.request)
        .unsigned_integer("elapsedMs",
                          capped_milliseconds(failure.failed_at - failure.send_started))
        .text("originClass", approval::origin_class_name(origin_class))
        .text("platform", "linux")
        .finish();
}

std::string send_failure_cause_record(const SendFailureCause& cause) {
    return base::JsonRecord()
        .integer("version", 1)
        .text("ioKind", cause.io_kind)
        .unsigned_integer("sourceDepth", cause.source_depth)
        .boolean("sourceChainTruncated", cause.source_chain_truncated)
        .finish();
}

// sourceDepth is the I/O error's level here, so it may differ from the same member of the
// transport detail record for one failure.
std::string send_io_supplement_record(const SendIoSupplement& supplement) {
    return base::JsonRecord()
        .integer("version", 1)
        .text("ioKind", supplement.io_kind)
        .text("osFamily", "not_windows")
        .unsigned_integer("sourceDepth", supplement.source_depth)
        .finish();
}

// The supplement is not part of this record; a caller has to check detail.supplement and write it
// with send_io_supplement_record.
std::string send_transport_detail_record(const SendTransportDetail& detail) {
    return base::JsonRecord()
        .integer("version", 1)
        .text("ioKindDetail", detail.io_kind_detail)
        .boolean("nativeTlsSource", detail.native_tls_source)
        .unsigned_integer("sourceDepth", detail.source_depth)
        .boolean("sourceChainTruncated", detail.source_chain_truncated)
        .finish();
}

} // namespace approval::diagnostics
