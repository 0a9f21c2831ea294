/*
 * Posts a JSON body with libcurl, blocking the calling thread, and reports how far the exchange
 * got: no complete response head, a status outside 2xx, a body that broke off, or a whole body.
 * libcurl hands header lines and body chunks to two callbacks, which gather them in one Transfer
 * on post_json's stack. Once curl_easy_perform returns, post_json sorts the outcome by that
 * Transfer first and by libcurl's result code second.
 */
#include "approval/http_exchange.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

namespace approval {

namespace {

using Clock = std::chrono::steady_clock;

void initialise_curl_once() {
    // curl_global_init is not safe to race with other threads creating handles; do it once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string_view trim_leading_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

std::string_view trim_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
    const RedemptionObservers* observers = nullptr;
    Clock::time_point send_started;
    Clock::time_point headers_arrived;
    long status = 0;
    // Set by the blank line that ends the final, non-1xx head; post_json uses it to tell a failed
    // send from an answer.
    bool headers_complete = false;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
};

// libcurl passes one whole header line per call, not null-terminated. Returning anything but its
// length stops the transfer with an error, which is how an answer outside 2xx is cut off before
// its body.
size_t on_header_line(char* data, size_t size, size_t count, void* user_data) {
    auto& transfer = *static_cast<Transfer*>(user_data);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (transfer.headers_complete)
        return length; // trailers after the body
    if (line.starts_with("HTTP/")) {
        // A status line starts a response; interim (1xx) responses come before the final one.
        transfer.status = 0;
        // Fields of an earlier interim response must go, or they would mix with the final
        // answer's.
        transfer.fields.clear();
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            // "HTTP/1.1 403 Forbidden" yields 403: digits are read from after the first space to
            // the first non-digit. Without digits the status is 0, which later counts as rejected.
            long status = 0;
            for (std::size_t index = space + 1;
                 index < line.size() && std::isdigit(static_cast<unsigned char>(line[index]));
                 ++index)
                status = status * 10 + (line[index] - '0');
            transfer.status = status;
        }
        return length;
    }
    if (trim_blanks(line).empty()) {
        // The blank line after a 100 or 103 ends only an interim head, so collecting goes on.
        if (transfer.status >= 100 && transfer.status < 200)
            return length;
        transfer.headers_complete = true;
        // Taken before the observer runs, so the observer's own time does not shift the arrival
        // instant.
        transfer.headers_arrived = Clock::now();
        if (transfer.observers->on_response_head) {
            transfer.observers->on_response_head(ResponseHead{
                transfer.status, transfer.fields, transfer.send_started, transfer.headers_arrived});
        }
        // Only a 2xx answer's body is ever read; anything else ends the transfer here.
        if (transfer.status < 200 || transfer.status > 299)
            return 0;
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        // "X-Id:  ab \r\n" is stored as the name "x-id" and the value "ab ". A repeated header
        // adds another entry instead of replacing the first, so readers can notice the repetition.
        std::string name(trim_blanks(line.substr(0, colon)));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Trailing blanks of a value stay: a value with a blank is not the value without it.
        transfer.fields.emplace_back(std::move(name), std::string(trim_leading_blanks(
                                                          trim_line_end(line.substr(colon + 1)))));
    }
    return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user_data) {
    auto& transfer = *static_cast<Transfer*>(user_data);
    // A body may come in several chunks, so each is appended; post_json hands the text on only
    // after the transfer has succeeded.
    transfer.body.append(data, size * count);
    return size * count;
}

} // namespace

ExchangeOutcome post_json(const std::string& endpoint, const std::string& body,
                          const RedemptionObservers& observers) {
    ExchangeOutcome outcome;
    initialise_curl_once();

    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        return outcome;
    // libcurl keeps only a pointer to this list, so it must stay alive until curl_easy_perform has
    // returned.
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!headers)
        return outcome;

    Transfer transfer;
    transfer.observers = &observers;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* easy = handle.get();
    // The body is not copied by libcurl either, and its size is given explicitly, so bytes after a
    // zero byte are still sent. With redirects off, a 302 is itself the final answer and ends as
    // status_rejected.
    const CURLcode settings[] = {
        curl_easy_setopt(easy, CURLOPT_URL, endpoint.c_str()),
        curl_easy_setopt(easy, CURLOPT_POST, 1L),
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()),
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()),
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(authorization_exchange_limit.count())),
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L),
        // Worker threads must not receive the SIGALRM libcurl would otherwise use for DNS.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
        // A proxy tunnel's own "200 Connection established" must not pass for the answer.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line),
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer),
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_data),
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer),
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text),
    };
    for (const CURLcode setting : settings) {
        if (setting != CURLE_OK)
            return outcome;
    }
    // The observer gets the handle fully configured but idle; the send clock starts only after it
    // returns.
    if (observers.on_client_built)
        observers.on_client_built(easy);

    transfer.send_started = Clock::now();
    outcome.send_started = transfer.send_started;
    const CURLcode result = curl_easy_perform(easy);
    const Clock::time_point finished = Clock::now();
    // libcurl may leave error_text empty on a failure, so the general text for the code stands in.
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);

    // The head decides here, not the result code: a time-out while waiting for headers is still a
    // failed send.
    if (!transfer.headers_complete) {
        long os_error = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
        curl_off_t connect_time = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
        curl_off_t pretransfer_time = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_time);
        // Both times stay 0 when the transfer never got that far, so a positive value shows that
        // the step was completed.
        const SendFailureFacts facts{static_cast<int>(result), static_cast<int>(os_error),
                                     connect_time > 0, pretransfer_time > 0};
        outcome.stage = ExchangeStage::send_failed;
        SendFailure& failure = outcome.send_failure;
        failure.client_code = facts.client_code;
        failure.os_error = facts.os_error;
        failure.timed_out = result == CURLE_OPERATION_TIMEDOUT;
        failure.connected = facts.established;
        failure.connect = is_connect_failure(facts);
        failure.request = is_request_failure(facts);
        failure.causes = send_failure_chain(facts);
        failure.detail = detail;
        failure.send_started = transfer.send_started;
        failure.failed_at = finished;
        return outcome;
    }
    outcome.status = transfer.status;
    outcome.headers_arrived = transfer.headers_arrived;
    // This must precede the check of result: after a 403 the header callback has stopped the
    // transfer, and the resulting error would otherwise pass for a failed body read.
    if (transfer.status < 200 || transfer.status > 299) {
        outcome.stage = ExchangeStage::status_rejected;
        return outcome;
    }
    // A 2xx head arrived but the transfer broke off. The partial body is dropped with the
    // Transfer, and the read is timed from the head's arrival.
    if (result != CURLE_OK) {
        outcome.stage = ExchangeStage::body_failed;
        long os_error = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
        BodyReadFailure& failure = outcome.body_failure;
        failure.timed_out = result == CURLE_OPERATION_TIMEDOUT;
        failure.client_code = static_cast<int>(result);
        failure.detail = detail;
        failure.causes = body_failure_chain(failure.client_code, static_cast<int>(os_error));
        failure.read_started = transfer.headers_arrived;
        failure.failed_at = finished;
        return outcome;
    }
    outcome.stage = ExchangeStage::body_received;
    outcome.body = std::move(transfer.body);
    return outcome;
}

} // namespace approval
