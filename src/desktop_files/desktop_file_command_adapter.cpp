#include "desktop_files/desktop_file_command_adapter.h"

namespace desktop_files {

void respond_probe_desktop_file_bridge(const shell::InvocationPtr& invocation,
                                       update::UpdateGate& gate) {
    // The engine's answer is JSON text already, its keys in byte order.
    invocation->settle([&]() -> base::Result<base::JsonText> {
        return base::JsonText{KESH_TRY(probe_desktop_file_bridge(EngineServices{&gate}))};
    }());
}

} // namespace desktop_files
