// Feeds arbitrary JSON to the readers of approved messages: the stream command's and the four
// terminal messages. A message is what the service approved, so a reader must either refuse it or
// hand on exactly what a child can be given: no environment entry that names another variable
// than the one approved (an empty name, "=" or a NUL), no text a NUL would cut short.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/canonical_json.h"
#include "streams/stream_command.h"
#include "streams/stream_lifecycle.h"
#include "terminals/pty_manager.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

void require_sound_environment(const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [name, value] : env) {
        require(!name.empty());
        require(name.find('=') == std::string::npos);
        require(!has_nul(name) && !has_nul(value));
    }
}

template <typename Read> void require_refusal_text(const Read& read, std::string_view text) {
    if (!read.ok())
        require(read.error() == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    base::Result<nlohmann::json> message = base::parse_json(text);
    if (!message.ok())
        return 0;

    auto stream = stream_command::read_command_message(*message);
    require_refusal_text(stream, stream_command::invalid_command_text);
    if (stream.ok()) {
        require(stream->command_id.size() <= stream_lifecycle::max_command_id_length);
        require_sound_environment(stream->env);
    }

    auto create = terminals::read_create_message(*message);
    if (create.ok()) {
        require(!has_nul(create->command));
        require(!create->cwd || !has_nul(*create->cwd));
        if (create->env)
            require_sound_environment(*create->env);
    }
    auto input = terminals::read_input_message(*message);
    auto resize = terminals::read_resize_message(*message);
    auto kill = terminals::read_kill_message(*message);
    // Every reader takes the session id the same way.
    if (input.ok() && kill.ok())
        require(input->session_id == kill->session_id);
    if (resize.ok() && kill.ok())
        require(resize->session_id == kill->session_id);
    if (create.ok())
        require(kill.ok() && create->session_id == kill->session_id);
    return 0;
}
