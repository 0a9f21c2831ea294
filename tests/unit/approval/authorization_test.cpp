#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "approval/authorization.h"
#include "config/build_settings.h"

using approval::OriginClass;
using nlohmann::json;

namespace {

const std::string production_host(config::build_settings::production_host());

} // namespace

TEST(AuthorizationEndpoint, LiesOnThePagesOwnAllowedOrigin) {
    const struct {
        std::string page_url;
        std::string endpoint; // empty: refused
    } cases[] = {
        {"http://localhost:3000/agent?x=1#y",
         "http://localhost:3000/api/desktop/authorized-operation"},
        {"http://localhost:80/", "http://localhost/api/desktop/authorized-operation"},
        {"https://" + production_host + "/chat/1",
         "https://" + production_host + "/api/desktop/authorized-operation"},
        {"https://" + production_host + ":443/",
         "https://" + production_host + "/api/desktop/authorized-operation"},
        {"https://" + production_host + ":8443/",
         "https://" + production_host + ":8443/api/desktop/authorized-operation"},
        {"https://user:secret@localhost:5173/",
         "https://localhost:5173/api/desktop/authorized-operation"},
        {"http://" + production_host + "/", ""},
        {"http://127.0.0.1:3000/", ""},
        {"kesh://localhost/index.html", ""}, // the app's own page: an opaque origin
        {"about:blank", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto endpoint = approval::desktop_authorization_endpoint(c.page_url, std::nullopt);
        if (c.endpoint.empty()) {
            ASSERT_FALSE(endpoint.ok()) << c.page_url;
            EXPECT_EQ(endpoint.error(), "Zozivud origin is not allowed for native authorization");
        } else {
            ASSERT_TRUE(endpoint.ok()) << c.page_url;
            EXPECT_EQ(*endpoint, c.endpoint);
        }
    }
    EXPECT_FALSE(approval::desktop_authorization_endpoint("http://localhost:3000/",
                                                          std::string_view("a.example"))
                     .ok());
}

TEST(AuthorizationOriginClass, ClassifiesByHostSchemeAndPort) {
    const struct {
        std::string page_url;
        OriginClass expected;
    } cases[] = {
        {"https://" + production_host + "/x", OriginClass::canonical_production},
        {"https://" + production_host + ":443/x", OriginClass::canonical_production},
        {"https://" + production_host + ":8443/x", OriginClass::other_allowed},
        {"http://" + production_host + "/x", OriginClass::other_allowed},
        {"https://localhost/", OriginClass::localhost},
        {"http://localhost:3000/", OriginClass::localhost},
        {"https://a.example/", OriginClass::other_allowed},
        {"http://127.0.0.1:3000/", OriginClass::other_allowed},
        {"kesh://localhost/index.html", OriginClass::localhost},
        {"about:blank", OriginClass::unknown},
        {"file:///tmp/x", OriginClass::unknown},
        {"not a url", OriginClass::unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(approval::origin_class_name(approval::authorization_origin_class(c.page_url)),
                  approval::origin_class_name(c.expected))
            << c.page_url;
    }
}

TEST(AuthorizationDigest, IsTheSha256OfTheCanonicalText) {
    const json message = {{"b", 1}, {"a", {{"d", true}, {"c", "x"}}}};
    EXPECT_EQ(*approval::authorized_message_digest(message),
              "8db12c99f4ab6cb9510437ba655f2ce027fe900d0c2bcb0d9f4a8ad05ce2cda9");
    const auto unwritable =
        approval::authorized_message_digest({{"n", std::numeric_limits<double>::quiet_NaN()}});
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error(), "Invalid Zozivud operation");
}

TEST(AuthorizationOperationType, MustBeOneOfTheAllowedTypes) {
    const std::vector<std::string_view> file_types = {"file_stat",   "file_read",   "file_write",
                                                      "file_append", "file_remove", "file_list"};
    EXPECT_EQ(*approval::authorized_operation_type({{"type", "command"}}, {"command"}), "command");
    EXPECT_EQ(*approval::authorized_operation_type({{"type", "file_list"}}, file_types),
              "file_list");

    const struct {
        json message;
        const char* error;
    } refusals[] = {
        {{{"type", "file_read"}}, "Zozivud operation type is not allowed here"},
        {{{"type", "Command"}}, "Zozivud operation type is not allowed here"},
        {{{"type", "command "}}, "Zozivud operation type is not allowed here"},
        {{{"type", 5}}, "Zozivud operation type is missing"},
        {{{"type", nullptr}}, "Zozivud operation type is missing"},
        {{{"kind", "command"}}, "Zozivud operation type is missing"},
    };
    for (const auto& c : refusals) {
        const auto type = approval::authorized_operation_type(c.message, {"command"});
        ASSERT_FALSE(type.ok()) << c.message.dump();
        EXPECT_EQ(type.error(), c.error) << c.message.dump();
    }
}
