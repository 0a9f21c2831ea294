/*
 * Turns a start request into a flat byte body plus a list of descriptors, turns both back into a
 * request, and moves them over a socket. The encoder and the decoder walk the same fields in the
 * same order and the body carries no tags, so a change on one side needs its twin on the other.
 * Descriptors are named in the body by their index in the list, while the descriptors themselves
 * go beside the bytes as ancillary data. Numbers are copied in the host's byte order. A body that
 * cannot be decoded comes back as a request with an empty program.
 */
#include "base/keeper_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "base/descriptor.h"

namespace base::process::keeper_protocol {
namespace {

// Appends fields back to back, without padding or type marks. The text "ls" becomes six bytes: the
// four-byte length 2, then the two characters.
class Body {
public:
    void number(std::int32_t value) { m_bytes.append(reinterpret_cast<const char*>(&value), 4); }
    void wide(std::uint64_t value) { m_bytes.append(reinterpret_cast<const char*>(&value), 8); }
    void text(const std::string& value) {
        number(static_cast<std::int32_t>(value.size()));
        m_bytes += value;
    }
    // An absent text is the flag alone, with no length after it, so the reader must stop after a
    // zero flag.
    void optional_text(const std::optional<std::string>& value) {
        number(value ? 1 : 0);
        if (value)
            text(*value);
    }
    // Unlike an optional text, this takes eight bytes either way, with 0 filling the place of an
    // absent value.
    void optional_number(const std::optional<std::int32_t>& value) {
        number(value ? 1 : 0);
        number(value.value_or(0));
    }
    std::string take() { return std::move(m_bytes); }

private:
    std::string m_bytes;
};

// Reads what Body wrote, from a view, so the bytes must outlive the reader. A read past the end
// yields zeros or a shortened text and sets a flag that stays set, which lets callers read every
// field and check broken() once at the end.
class BodyReader {
public:
    explicit BodyReader(std::string_view bytes) : m_rest(bytes) {}
    std::int32_t number() {
        std::int32_t value = 0;
        take(&value, 4);
        return value;
    }
    std::uint64_t wide() {
        std::uint64_t value = 0;
        take(&value, 8);
        return value;
    }
    std::string text() {
        // A negative length counts as 0, so the conversion to an unsigned size cannot turn it into
        // a huge one.
        const auto size = static_cast<std::size_t>(std::max<std::int32_t>(number(), 0));
        // With a length of 10 and 4 bytes left, the body is marked broken, the 4 bytes are
        // returned and nothing remains for later fields.
        if (size > m_rest.size())
            m_broken = true;
        std::string value(m_rest.substr(0, size));
        m_rest.remove_prefix(std::min(size, m_rest.size()));
        return value;
    }
    std::optional<std::string> optional_text() {
        if (number() == 0)
            return std::nullopt;
        return text();
    }
    std::optional<std::int32_t> optional_number() {
        const bool present = number() != 0;
        // Read even when the flag is 0, because the filler must be consumed for the next field to
        // line up.
        const std::int32_t value = number();
        if (!present)
            return std::nullopt;
        return value;
    }
    // Whether the body ended before a field did.
    bool broken() const { return m_broken; }

private:
    // All or nothing: a short read leaves the caller's zero in place and drops the remaining
    // bytes, so later numbers fail too instead of being pieced together from a misaligned tail.
    void take(void* value, std::size_t size) {
        if (m_rest.size() < size) {
            m_broken = true;
            m_rest = {};
            return;
        }
        // Copied rather than cast, since a field after a text can start at any alignment.
        std::memcpy(value, m_rest.data(), size);
        m_rest.remove_prefix(size);
    }
    std::string_view m_rest;
    bool m_broken = false;
};

// Writes the same four fields for every kind, so the decoder can read them before looking at the
// kind.
void encode_stdio(Body& body, const Stdio& stdio, std::vector<int>& descriptors) {
    body.number(static_cast<std::int32_t>(stdio.kind()));
    if (stdio.kind() == Stdio::Kind::Descriptor) {
        // The index is the list's size before the push: with two descriptors already listed, this
        // one is written as 2. The list holds plain numbers and does not keep them open, so they
        // must stay open until sent.
        body.number(static_cast<std::int32_t>(descriptors.size()));
        descriptors.push_back(stdio.descriptor_number());
    } else {
        body.number(-1);
    }
    body.text(stdio.path_name());
    body.number(stdio.open_flags());
}

// Consumes all four fields before judging the kind, so a refused entry still leaves the reader at
// the next one. An empty result makes decode_start refuse the whole request.
std::optional<Stdio> decode_stdio(BodyReader& reader, const std::vector<OwnedFd>& descriptors) {
    const auto kind = static_cast<Stdio::Kind>(reader.number());
    const std::int32_t index = reader.number();
    std::string path = reader.text();
    const std::int32_t flags = reader.number();
    switch (kind) {
    case Stdio::Kind::Inherit:
        return Stdio::inherit();
    case Stdio::Kind::Null:
        return Stdio::null();
    case Stdio::Kind::Descriptor:
        // The index comes from the body, so it is checked against what really arrived; the -1
        // written for other kinds fails here as well.
        if (index >= 0 && static_cast<std::size_t>(index) < descriptors.size())
            return Stdio::descriptor(descriptors[static_cast<std::size_t>(index)].get());
        return std::nullopt;
    case Stdio::Kind::Path:
        return Stdio::path(std::move(path), flags);
    case Stdio::Kind::Pipe: // pipes travel as descriptors
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// Adds up to four descriptors to the list: three for the standard streams and one for the working
// folder. The indexes are positions in the whole list, so it must be sent complete and in this
// order.
std::string encode_start(const StartRequest& request, int working_folder,
                         std::vector<int>& descriptors) {
    const Command& command = request.command;
    Body body;
    body.text(command.program);
    body.number(static_cast<std::int32_t>(command.arguments.size()));
    for (const auto& argument : command.arguments)
        body.text(argument);
    // -1 means no environment was given, while 0 means one that is given but empty; the decoder
    // keeps the two apart.
    body.number(command.environment ? static_cast<std::int32_t>(command.environment->size()) : -1);
    if (command.environment)
        for (const auto& entry : *command.environment)
            body.text(entry);
    body.optional_text(command.working_directory);
    body.optional_text(command.working_directory_fallback);
    encode_stdio(body, command.standard_input, descriptors);
    encode_stdio(body, command.standard_output, descriptors);
    encode_stdio(body, command.standard_error, descriptors);
    body.number(static_cast<std::int32_t>(command.group));
    body.number(static_cast<std::int32_t>(request.umask));
    body.number(static_cast<std::int32_t>(request.limits.size()));
    for (const auto& limit : request.limits) {
        body.number(limit.resource);
        body.wide(limit.soft);
        body.wide(limit.hard);
    }
    body.optional_number(request.nice);
    body.text(request.cpu_affinity);
    body.optional_number(request.oom_score_adjustment);
    body.number(working_folder >= 0 ? static_cast<std::int32_t>(descriptors.size()) : -1);
    if (working_folder >= 0)
        descriptors.push_back(working_folder);
    return body.take();
}

// Callers must test for an empty program before using the result, since the other fields may then
// be partly filled.
StartRequest decode_start(std::string_view bytes, const std::vector<OwnedFd>& descriptors) {
    BodyReader reader(bytes);
    StartRequest request;
    Command& command = request.command;
    command.program = reader.text();
    // Checking broken() each round ends a huge count in a short body at the first failed read,
    // instead of appending empty texts until the count runs out.
    for (std::int32_t count = reader.number(); count > 0 && !reader.broken(); --count)
        command.arguments.push_back(reader.text());
    if (const std::int32_t count = reader.number(); count >= 0) {
        command.environment.emplace();
        for (std::int32_t left = count; left > 0 && !reader.broken(); --left)
            command.environment->push_back(reader.text());
    }
    command.working_directory = reader.optional_text();
    command.working_directory_fallback = reader.optional_text();
    const auto input = decode_stdio(reader, descriptors);
    const auto output = decode_stdio(reader, descriptors);
    const auto error = decode_stdio(reader, descriptors);
    command.group = static_cast<ProcessGroup>(reader.number());
    // Only the nine permission bits are kept, whatever the number held.
    request.umask = static_cast<mode_t>(reader.number()) & 0777;
    for (std::int32_t count = reader.number(); count > 0 && !reader.broken(); --count) {
        Limit limit;
        limit.resource = reader.number();
        limit.soft = reader.wide();
        limit.hard = reader.wide();
        request.limits.push_back(limit);
    }
    request.nice = reader.optional_number();
    request.cpu_affinity = reader.text();
    request.oom_score_adjustment = reader.optional_number();
    // This is an index into the descriptors, not a descriptor, and a negative value means no
    // folder.
    request.working_folder = reader.number();
    if (request.working_folder >= static_cast<std::int32_t>(descriptors.size()))
        request.working_folder = -1;
    // The cast above accepts any number, so the result may match no enumerator and has to be
    // compared with the known ones.
    const bool groups_known = command.group == ProcessGroup::Inherit ||
                              command.group == ProcessGroup::NewSession ||
                              command.group == ProcessGroup::NewGroup;
    if (reader.broken() || !input || !output || !error || !groups_known) {
        command.program.clear();
        return request;
    }
    command.standard_input = *input;
    command.standard_output = *output;
    command.standard_error = *error;
    return request;
}

// A stream socket may accept only part of the bytes, so this continues from where the last send
// stopped. On failure some bytes may already have gone out. MSG_NOSIGNAL turns a closed peer into
// an error return instead of a SIGPIPE.
bool send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The peer receives duplicates, so the caller still has its own descriptors to close. On a stream
// socket at least one byte must go along to carry them.
bool send_with_descriptors(int socket, const void* bytes, std::size_t size,
                           const std::vector<int>& descriptors) {
    iovec part{const_cast<void*>(bytes), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // CMSG_SPACE counts the padding after the data, CMSG_LEN does not. For three descriptors on
    // 64-bit Linux that is 32 bytes of buffer and a header length of 28.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
    if (!descriptors.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // CMSG_FIRSTHDR looks at the control pointer and length, so both must be set before it.
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(size))
            return true;
        if (sent >= 0) // the descriptors went with the first part
            return send_all(socket, std::string_view(static_cast<const char*>(bytes) + sent,
                                                     size - static_cast<std::size_t>(sent)));
        // An interrupted call sent nothing, so repeating the whole message cannot deliver the
        // descriptors twice.
        if (errno != EINTR)
            return false;
    }
}

// Reads exactly size bytes, adding descriptors to the list as they arrive. The end of the stream
// and a socket error both give ended, even after part of the bytes. Lost descriptors do not stop
// the loop, so the stream is still positioned after this message.
Received receive_with_descriptors(int socket, void* bytes, std::size_t size,
                                  std::vector<OwnedFd>& descriptors) {
    std::size_t done = 0;
    bool lost = false;
    while (done < size) {
        iovec part{static_cast<char*>(bytes) + done, size - done};
        // Built anew each round, because recvmsg overwrites the control length and the flags.
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // Room for eight descriptors per call, against the four at most that encode_start adds.
        // The alignment allows the buffer to be read as cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Close-on-exec is set as the descriptors are installed, leaving no gap in which another
        // thread's fork and exec could inherit them.
        const ssize_t count = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return Received::ended;
        // The kernel drops descriptors it cannot install here and says so.
        if (message.msg_flags & MSG_CTRUNC)
            lost = true;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            // A header length of 28 less the 16 bytes of CMSG_LEN(0) on 64-bit Linux leaves 12,
            // which is three descriptors.
            const std::size_t received = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t index = 0; index < received; ++index) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(header) + index * sizeof(int), sizeof(int));
                descriptors.emplace_back(descriptor);
            }
        }
        done += static_cast<std::size_t>(count);
    }
    return lost ? Received::descriptors_lost : Received::whole;
}

} // namespace base::process::keeper_protocol
