#pragma once
// The diagnostic receipts of the stream command's redemption: the page names up to ten optional
// channels, and each record goes to its own channel when the page gave it. The receipts only
// describe the exchange; they never change the outcome, its text or its timing, and a record
// whose channel cannot take it is dropped while the others are still sent.

#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include "approval/authorization.h"

namespace approval::diagnostics {

// The channels, in the order the page's arguments name them.
enum class DiagnosticChannel : std::size_t {
    authorization,        // SendFailureReceipt
    cause,                // SendFailureCause
    response,             // ResponseRejectionReceipt
    mitigation,           // ResponseMitigationReceipt
    challenge,            // ChallengeCandidate
    transport,            // SendTransportDetail
    io,                   // SendIoSupplement
    connector,            // ConnectorPhaseSnapshot
    response_read,        // ResponseReadSnapshot
    response_read_timing, // ResponseReadTiming
};
inline constexpr std::size_t diagnostic_channel_count = 10;

// Sends one record's JSON text; best effort, its failure is the sender's to ignore.
using RecordSender = std::function<void(std::string json_text)>;

struct DiagnosticChannels {
    std::array<RecordSender, diagnostic_channel_count> senders;
    // "includeResponseReadTimingConnector": the read timing carries the connector snapshot.
    bool include_response_read_timing_connector = false;

    RecordSender& operator[](DiagnosticChannel channel) {
        return senders[static_cast<std::size_t>(channel)];
    }
    bool has(DiagnosticChannel channel) const {
        return static_cast<bool>(senders[static_cast<std::size_t>(channel)]);
    }
};

// The observers that send the records of one redemption on `channels`. With no channel given
// the observers are empty, and the redemption is the plain one.
approval::RedemptionObservers diagnostic_observers(DiagnosticChannels channels);

} // namespace approval::diagnostics
