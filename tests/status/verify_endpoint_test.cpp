// Where --verify goes: the HOST[:PORT] forms and the settings file's lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "status/verify_endpoint.h"

namespace vek::test {
namespace {

TEST(VerifyEndpointTest, HostAndPortForms) {
    struct Case {
        const char* text;
        std::optional<std::string> endpoint;  // as EndpointText writes it; nothing: refused
    };
    const std::vector<Case> cases = {
        {"10.0.0.5", "10.0.0.5:443"},
        {"10.0.0.5:8443", "10.0.0.5:8443"},
        {"bmc.example.test", "bmc.example.test:443"},
        {"bmc.example.test:1", "bmc.example.test:1"},
        {"[fd00::5]:65535", "[fd00::5]:65535"},
        {"[fd00::5]", "[fd00::5]:443"},
        {"fd00::5", "[fd00::5]:443"},
        {"", std::nullopt},
        {":443", std::nullopt},
        {"10.0.0.5:", std::nullopt},
        {"10.0.0.5:0", std::nullopt},
        {"10.0.0.5:65536", std::nullopt},
        {"10.0.0.5:44x", std::nullopt},
        {"10.0.0.5:+443", std::nullopt},
        {"bmc example", std::nullopt},
        {"bmc\n", std::nullopt},
        {"[fd00::5", std::nullopt},
        {"[fd00::5]443", std::nullopt},
        {"user@bmc", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string reason;
        const auto parsed = status::ParseHostAndPort(c.text, &reason);
        EXPECT_EQ(parsed.has_value(), c.endpoint.has_value()) << "'" << c.text << "' " << reason;
        // EXPECT_EQ lets the loop go on after a mismatch, so both optionals are tested before
        // either is dereferenced.
        if (parsed && c.endpoint) {
            EXPECT_EQ(status::EndpointText(*parsed), *c.endpoint);
        }
        if (!parsed) {
            EXPECT_FALSE(reason.empty()) << c.text;
        }
    }
}

TEST(VerifyEndpointTest, SettingsFileLines) {
    struct Case {
        const char* name;
        const char* text;
        bool accepted;
        const char* endpoint;
    };
    const std::vector<Case> cases = {
        {"one line", "endpoint=10.0.0.5:8443\n", true, "10.0.0.5:8443"},
        {"comments, blanks, CRLF", "# set by the role\r\n\r\n  endpoint = 10.0.0.5 \r\n", true,
         "10.0.0.5"},
        {"CR line ends", "# role\rendpoint=bmc\r", true, "bmc"},
        {"last one counts", "endpoint=a\nendpoint=b\n", true, "b"},
        {"empty file", "", true, ""},
        {"another key", "endpoint=a\npassword=x\n", false, ""},
        {"not KEY=VALUE", "endpoint\n", false, ""},
    };
    for (const Case& c : cases) {
        std::string endpoint, reason;
        EXPECT_EQ(status::EndpointSetting(c.text, &endpoint, &reason), c.accepted) << c.name;
        // A refused row's endpoint column is only a filler; what the call leaves in the output is
        // then not compared.
        if (c.accepted) {
            EXPECT_EQ(endpoint, c.endpoint) << c.name;
        }
    }
}

}  // namespace
}  // namespace vek::test
