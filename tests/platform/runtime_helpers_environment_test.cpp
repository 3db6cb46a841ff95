// Environment members against the process's real environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/guarded_buffer.h"
#include "platform/runtime_helpers.h"

using namespace std::string_literals;
using vek::test::GuardedBuffer;

namespace {

constexpr char kName[] = "VEK_RUNTIME_HELPERS_TEST_VALUE";
// No row expects this as a stored size, so finding it after a call means that the call stored
// nothing.
constexpr uint32_t kUntouchedSize = 0xDEADBEEF;
// Longer than any value the rows write, so the cells behind a written value still hold 'z' and a
// stray write among them shows.
const std::string kInitial = "zzzzzzzzzz";

// Sets (or unsets) the test variable for one test and removes it afterwards.
class RuntimeHelpersEnvironment : public ::testing::Test {
  protected:
    void TearDown() override { unsetenv(kName); }

    // The rows of a table run inside one test, with no TearDown between them. Each call must
    // therefore fully replace the state of the row before: setenv overwrites, and nullopt really
    // removes the variable. An empty string is a set variable, which differs from an unset one.
    static void Set(const std::optional<std::string>& value) {
        if (value) {
            setenv(kName, value->c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }
};

TEST_F(RuntimeHelpersEnvironment, GetenvS) {
    struct GetenvCase {
        const char* name;
        std::optional<std::string> value;  // nullopt: not set
        bool with_buffer;
        uint32_t size;
        int32_t result;
        uint32_t required_size;
        std::string written;  // leading cells of the buffer after the call
    };
    // The required size counts the terminator: "hello" needs 6 and an empty value needs 1, so 0 is
    // left to mean an unset variable. A buffer of 5 for "hello" gives ERANGE but still reports 6,
    // which lets a caller allocate and call again. A refused combination of buffer and size
    // reports nothing.
    const std::vector<GetenvCase> cases = {
        {"size query of a set variable", "hello", false, 0, 0, 6, ""},
        {"size query of an unset variable", std::nullopt, false, 0, 0, 0, ""},
        {"size query of an empty variable", "", false, 0, 0, 1, ""},
        {"unset variable clears the buffer", std::nullopt, true, 8, 0, 0, "\0"s},
        {"buffer exactly the required size", "hello", true, 6, 0, 6, "hello\0"s},
        {"larger buffer", "hello", true, 40, 0, 6, "hello\0"s},
        {"buffer one short stores the required size", "hello", true, 5, ERANGE, 6, ""},
        {"empty variable", "", true, 1, 0, 1, "\0"s},
        {"null buffer with a size", "hello", false, 8, EINVAL, kUntouchedSize, ""},
        {"buffer with size zero", "hello", true, 0, EINVAL, kUntouchedSize, ""},
    };
    for (const GetenvCase& c : cases) {
        SCOPED_TRACE(c.name);
        Set(c.value);
        GuardedBuffer<char> buffer(kInitial);
        // The "s" literals keep their zeros, so "hello\0"s replaces six cells and "\0"s just the
        // first. An empty `written` expects the buffer unchanged, as in the ERANGE row, where not
        // even a terminator may be stored.
        const GuardedBuffer<char> expected = buffer.After(c.written);
        uint32_t required_size = kUntouchedSize;
        EXPECT_EQ(getenv_s(&required_size, c.with_buffer ? buffer.data() : nullptr, c.size, kName),
                  c.result);
        EXPECT_EQ(required_size, c.required_size);
        EXPECT_EQ(buffer, expected);
    }
}

TEST_F(RuntimeHelpersEnvironment, GetenvSMissingPointers) {
    // The variable is set and the buffer has room for its 6 cells, so the missing pointers are the
    // one reason left for these calls to fail.
    Set("hello");
    char buffer[8] = "zzzzzzz";
    uint32_t required_size = kUntouchedSize;
    EXPECT_EQ(getenv_s(nullptr, buffer, sizeof buffer, kName), EINVAL);
    EXPECT_EQ(getenv_s(&required_size, buffer, sizeof buffer, nullptr), EINVAL);
    // The required-size pointer is tested before the buffer and size.
    EXPECT_EQ(getenv_s(nullptr, nullptr, 8, kName), EINVAL);
    EXPECT_EQ(required_size, kUntouchedSize);
    EXPECT_STREQ(buffer, "zzzzzzz");
}

TEST_F(RuntimeHelpersEnvironment, DupenvS) {
    struct DupenvCase {
        const char* name;
        std::optional<std::string> value;
        int32_t result;
        std::optional<std::string> text;  // nullopt: buffer out is null
        uint32_t size;
    };
    // An unset variable is an error here, while getenv_s returns 0 for it. An empty variable still
    // yields an allocated string of one cell.
    const std::vector<DupenvCase> cases = {
        {"set variable", "hello", 0, "hello", 6},
        {"empty variable", "", 0, "", 1},
        {"unset variable clears both outs", std::nullopt, EINVAL, std::nullopt, 0},
    };
    for (const DupenvCase& c : cases) {
        SCOPED_TRACE(c.name);
        Set(c.value);
        char stale = 'z';
        // The out pointer starts non-null, so the unset row proves that the call stores null
        // itself.
        char* buffer = &stale;
        uint32_t size = kUntouchedSize;
        EXPECT_EQ(_dupenv_s(&buffer, &size, kName), c.result);
        EXPECT_EQ(size, c.size);
        if (c.text) {
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(std::string(buffer), *c.text);
            // The returned string belongs to the caller and is released with free. In the other
            // branch there is nothing to release.
            free(buffer);
        } else {
            EXPECT_EQ(buffer, nullptr);
        }
    }
}

TEST_F(RuntimeHelpersEnvironment, DupenvSMissingPointersLeaveTheOutsAlone) {
    Set("hello");
    char stale = 'z';
    char* buffer = &stale;
    uint32_t size = kUntouchedSize;
    EXPECT_EQ(_dupenv_s(&buffer, &size, nullptr), EINVAL);
    EXPECT_EQ(_dupenv_s(nullptr, &size, kName), EINVAL);
    EXPECT_EQ(_dupenv_s(&buffer, nullptr, kName), EINVAL);
    // EINVAL for a missing pointer leaves both outs as they were, whereas EINVAL for an unset
    // variable clears them. The result alone does not tell a caller which of the two happened.
    EXPECT_EQ(buffer, &stale);
    EXPECT_EQ(size, kUntouchedSize);
}

}  // namespace
