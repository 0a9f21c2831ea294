#pragma once
// A temporary folder per test and the engine's answers as JSON, for the desktop file tests.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "desktop_files/file_requests.h"

namespace test_support {

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kesh-desktop-files-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        m_path = pattern;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    const std::filesystem::path& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// The engine's answer parsed back, or its error text as a JSON string (so both compare as JSON).
// The answer of a request that failed with `text`, as answer_of gives it.
inline nlohmann::json error(const std::string& text) {
    return nlohmann::json{{"error", text}};
}

inline nlohmann::json answer_of(const base::Result<std::string>& result) {
    if (!result)
        return nlohmann::json{{"error", result.error()}};
    return nlohmann::json::parse(*result);
}

// The gate the engine's writes hold in tests that pass none of their own.
inline update::UpdateGate& fixture_gate() {
    static update::UpdateGate gate;
    return gate;
}

inline nlohmann::json run_request(const nlohmann::json& request,
                                  const desktop_files::EngineServices& services = {
                                      &fixture_gate()}) {
    return answer_of(desktop_files::dispatch_desktop_file_request(request, services));
}

} // namespace test_support
