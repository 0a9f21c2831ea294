// The approved message's camelCase keys as the engine's request: what is copied, what defaults,
// and the probe of the file bridge.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop_files/desktop_file_command.h"
#include "desktop_files_fixture.h"
#include "support/test_files.h"

namespace {

using nlohmann::json;

// Folds both outcomes into one JSON value: the mapped request, or {"error": text} when the mapping
// refuses. A table row can then expect either with the same comparison. json::parse throws on
// malformed text, so a typing slip in a row ends the test instead of passing as a refusal.
json request_for(const char* message_text) {
    auto request = desktop_files::engine_request_from_message(json::parse(message_text));
    return request ? *request : json{{"error", request.error()}};
}

// Whole objects are compared, so a key too many fails as surely as a missing one: the file_stat
// row sends "content" and expects it gone. The order of keys does not matter to the comparison.
TEST(DesktopFileMessage, MapsEachTypeToItsRequestKeys) {
    struct Case {
        const char* message;
        json expected;
    };
    // The mapping judges shape, not types: a path of 5, a limit of "x" and a start of -1 pass
    // through unchanged. A path that is null is copied as null, but an absent one is refused. From
    // a range array the first two items are taken, so [5,10,99] gives 5 and 10, and [5] leaves the
    // end null. A range that is no array, such as "1-3", gives two nulls.
    const Case cases[] = {
        // Every type carries the project folder the approval named.
        {R"({"type":"file_stat","path":"/p","content":"ignored","allowedRoot":"/r"})",
         {{"type", "file_stat"}, {"path", "/p"}, {"allowed_root", "/r"}}},
        {R"({"type":"file_list","path":null})",
         {{"type", "file_list"}, {"path", nullptr}, {"allowed_root", nullptr}}},
        {R"({"type":"file_remove","path":5})",
         {{"type", "file_remove"}, {"path", 5}, {"allowed_root", nullptr}}},
        {R"({"type":"file_stat"})", {{"error", "File path is missing"}}},
        {R"({"type":"file_write","path":"/p","content":"c","isBase64":true,"allowedRoot":"/r"})",
         {{"type", "file_write"},
          {"path", "/p"},
          {"content", "c"},
          {"is_base64", true},
          {"allowed_root", "/r"}}},
        // Only a JSON boolean counts; the text "true" is false. Absent values become null.
        {R"({"type":"file_append","path":"/p","isBase64":"true"})",
         {{"type", "file_append"},
          {"path", "/p"},
          {"content", nullptr},
          {"is_base64", false},
          {"allowed_root", nullptr}}},
        {R"({"type":"file_read","path":"/p","range":[5]})",
         {{"type", "file_read"},
          {"path", "/p"},
          {"range_start", 5},
          {"range_end", nullptr},
          {"max_full_bytes", nullptr},
          {"max_result_bytes", nullptr},
          {"allowed_root", nullptr}}},
        {R"({"type":"file_read","path":"/p","range":[5,10,99],"maxFullBytes":7,"maxResultBytes":"x"})",
         {{"type", "file_read"},
          {"path", "/p"},
          {"range_start", 5},
          {"range_end", 10},
          {"max_full_bytes", 7},
          {"max_result_bytes", "x"},
          {"allowed_root", nullptr}}},
        {R"({"type":"file_read","path":"/p","range":"1-3"})",
         {{"type", "file_read"},
          {"path", "/p"},
          {"range_start", nullptr},
          {"range_end", nullptr},
          {"max_full_bytes", nullptr},
          {"max_result_bytes", nullptr},
          {"allowed_root", nullptr}}},
        {R"({"type":"file_read","path":"/p","range":[-1,3]})",
         {{"type", "file_read"},
          {"path", "/p"},
          {"range_start", -1},
          {"range_end", 3},
          {"max_full_bytes", nullptr},
          {"max_result_bytes", nullptr},
          {"allowed_root", nullptr}}},
    };
    // The message text is printed on failure because the rows have no names.
    for (const auto& c : cases)
        EXPECT_EQ(request_for(c.message), c.expected) << c.message;
}

// Runs mapped messages through the engine on a real file, to show what the values copied unchecked
// above turn into there.
TEST(DesktopFileMessage, MappedRangesReachTheEngineAsTheirTypesAllow) {
    test_support::TemporaryFolder folder;
    std::string text;
    for (int line = 1; line <= 12; ++line)
        text += std::to_string(line) + "\n";
    test_support::write_file(folder.path() / "f", text);
    // The mapping's result is dereferenced unchecked, so messages built here must carry a path.
    const auto read = [&](const json& range) {
        json message = {{"type", "file_read"}, {"path", folder / "f"}, {"range", range}};
        return test_support::run_request(*desktop_files::engine_request_from_message(message));
    };
    EXPECT_EQ(read(json::array({5}))["content"], "5\n6\n7\n8\n9\n10\n11\n12\n");
    EXPECT_EQ(read(json::array({5, 10, 99}))["content"], "5\n6\n7\n8\n9\n10\n");
    EXPECT_EQ(read(json::array({2, -1}))["content"], text.substr(2));
    // An object is no array, so both bounds become null and the whole file comes back.
    EXPECT_EQ(read(json::object())["content"], text);
    // -1 is accepted as an end but not as a start: the mapping lets it pass and the engine's typed
    // read refuses it.
    const json negative = read(json::array({-1, 3}));
    ASSERT_TRUE(negative.contains("error"));
    EXPECT_TRUE(negative["error"].get<std::string>().starts_with("Invalid JSON: ")) << negative;
}

// The working directory exists but is a directory, so a working bridge answers "not_file" without
// a size. The path comes back as ".", not resolved to an absolute one.
TEST(DesktopFileMessage, ProbeStatsTheWorkingDirectory) {
    EXPECT_EQ(test_support::answer_of(
                  desktop_files::probe_desktop_file_bridge({&test_support::fixture_gate()})),
              (json{{"kind", "not_file"}, {"path", "."}}));
}

} // namespace
