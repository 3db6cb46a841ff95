/*
 * Checks the lookup that turns a product and path type into a directory, which an environment
 * variable can override. The size argument goes both ways: the buffer's capacity on entry, the
 * bytes needed with the terminating zero on return. The table test sets the variable anew for each
 * row, and the fixture puts the process's own value back afterwards, so the tests do not depend on
 * the environment they start in.
 */
#include <stdlib.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "krsupt.h"

namespace {

// Sets or clears the override for one test and restores what was there.
class AgentDirectoryFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string because the pointer from getenv may become invalid once setenv or
        // unsetenv runs.
        if (const char* value = std::getenv(KRSUPT_AGENT_DIR_ENV)) saved_ = value;
    }
    void TearDown() override {
        // An empty optional means the variable was not set, which differs from set but empty, so
        // the two are restored differently.
        if (saved_) {
            setenv(KRSUPT_AGENT_DIR_ENV, saved_->c_str(), 1);
        } else {
            unsetenv(KRSUPT_AGENT_DIR_ENV);
        }
    }
    static void SetOverride(const char* value) {
        if (value == nullptr) {
            unsetenv(KRSUPT_AGENT_DIR_ENV);
        } else {
            setenv(KRSUPT_AGENT_DIR_ENV, value, 1);
        }
    }

  private:
    std::optional<std::string> saved_;
};

struct LookupCase {
    const char* name;
    int32_t product_id;
    int32_t path_type;
    const char* override_value;  // null: variable unset
    uint32_t buffer_size;
    int32_t status;
    const char* path;  // expected content; null: buffer untouched
};

constexpr const char* kDefault = KRSUPT_DEFAULT_AGENT_DIRECTORY;

// "/srv/agent" has 10 characters and needs 11 bytes with its zero, hence the rows with 11 and 10
// on either side of the boundary.
const LookupCase kLookupCases[] = {
    {"built-in directory", 34, 64, nullptr, 256, KRSUPT_OK, kDefault},
    {"override", 34, 64, "/srv/agent", 256, KRSUPT_OK, "/srv/agent"},
    {"relative override", 34, 64, "agent-root", 256, KRSUPT_OK, "agent-root"},
    {"empty override counts as unset", 34, 64, "", 256, KRSUPT_OK, kDefault},
    {"path and zero fit exactly", 34, 64, "/srv/agent", 11, KRSUPT_OK, "/srv/agent"},
    {"one byte short", 34, 64, "/srv/agent", 10, KRSUPT_E_BUFFER_TOO_SMALL, nullptr},
    {"empty buffer", 34, 64, "/srv/agent", 0, KRSUPT_E_BUFFER_TOO_SMALL, nullptr},
    {"other product", 33, 64, nullptr, 256, KRSUPT_E_UNKNOWN_PATH, nullptr},
    {"other path type", 34, 63, nullptr, 256, KRSUPT_E_UNKNOWN_PATH, nullptr},
    {"identifiers swapped", 64, 34, nullptr, 256, KRSUPT_E_UNKNOWN_PATH, nullptr},
    {"negative product", -34, 64, nullptr, 256, KRSUPT_E_UNKNOWN_PATH, nullptr},
    {"zero identifiers", 0, 0, nullptr, 256, KRSUPT_E_UNKNOWN_PATH, nullptr},
};

TEST_F(AgentDirectoryFixture, LookupTable) {
    for (const LookupCase& row : kLookupCases) {
        SCOPED_TRACE(row.name);
        SetOverride(row.override_value);
        // Worked out apart from row.path, because rows with a short buffer expect no content but
        // still expect the needed size.
        const std::string directory = row.override_value != nullptr && row.override_value[0] != '\0'
                                          ? row.override_value
                                          : kDefault;

        char buffer[300];
        std::memset(buffer, 'X', sizeof buffer);
        uint32_t size = row.buffer_size;
        EXPECT_EQ(HXGetPathByProductIDandType(row.product_id, row.path_type, buffer, &size),
                  row.status);
        if (row.path != nullptr) {
            EXPECT_STREQ(buffer, row.path);
        } else {
            // Compares all 300 bytes, beyond the size passed in, so a partial copy or a lone
            // terminator would fail.
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'X'));
        }
        // The size the path needs comes back whenever the pair is known.
        const uint32_t expected_size = row.status == KRSUPT_E_UNKNOWN_PATH
                                           ? row.buffer_size
                                           : static_cast<uint32_t>(directory.size() + 1);
        // For the row one byte short, 10 goes in and 11 comes back; an unknown pair leaves 256 as
        // it was.
        EXPECT_EQ(size, expected_size);
    }
}

TEST_F(AgentDirectoryFixture, NullArguments) {
    SetOverride("/srv/agent");
    uint32_t size = 256;
    // A null buffer counts as too small even with a stated size of 256, and the call still reports
    // the 11 bytes needed, so a caller can ask for the size first.
    EXPECT_EQ(HXGetPathByProductIDandType(34, 64, nullptr, &size), KRSUPT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 11u);
    char buffer[256];
    EXPECT_EQ(HXGetPathByProductIDandType(34, 64, buffer, nullptr), KRSUPT_E_INVALID_ARGUMENT);
}

}  // namespace
