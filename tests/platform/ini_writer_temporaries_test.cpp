// The tool clears the temporary files that a killed INI writer left by the
// pattern the host support library declares. These cases watch the real
// library write and check that the name it used is the one the clean-up
// removes, also where the library cuts a long file name.
#include "platform/ini_writer_temporaries.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/tls_capability.h"
#include "platform/host_support_library.h"
#include "testkit/scratch_directory.h"
#include "vek/descriptor.h"

namespace {

using vek::test::FileExists;
using vek::test::ScratchDirectory;
using vek::test::WriteFile;

// Names of the files created in the watched directory since the last call.
std::vector<std::string> CreatedNames(const vek::Descriptor& watch) {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    ssize_t length = 0;
    while ((length = read(watch.get(), buffer, sizeof buffer)) > 0) {
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if ((event->mask & IN_CREATE) != 0 && event->len > 0) names.emplace_back(event->name);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return names;
}

TEST(IniWriterTemporariesTest, CleanUpRemovesTheFileTheWriterMakesAndNothingElse) {
    using vek::config::kTlsCapableValue;
    struct Case {
        std::string::size_type name_length;
        bool cut;  // the writer shortens the name in its temporary file's
    };
    for (const Case& row : {Case{13, false}, Case{200, false}, Case{240, true}}) {
        const std::string::size_type name_length = row.name_length;
        SCOPED_TRACE("name of " + std::to_string(name_length) + " characters");
        ScratchDirectory scratch;
        const std::string name = std::string(name_length - 4, 'k') + ".ini";
        const std::string ini_path = scratch / name;
        const vek::Descriptor watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        ASSERT_TRUE(watch.valid());
        ASSERT_GE(inotify_add_watch(watch.get(), scratch.path().c_str(), IN_CREATE), 0);

        ASSERT_EQ(
            HXWriteINIPathFileValue(vek::config::kTlsCapabilitySection, vek::config::kTlsCapableKey,
                                    kIniValueTypeText, kTlsCapableValue,
                                    static_cast<uint32_t>(std::strlen(kTlsCapableValue) + 1),
                                    ini_path.c_str(), kIniFlagCreateFile),
            0);
        const std::vector<std::string> created = CreatedNames(watch);
        ASSERT_EQ(created.size(), 1u);  // the temporary file; the rename creates no entry
        const std::string& temporary = created.front();

        // As a killed writer would leave it, beside names of other patterns
        // (for a cut name, the whole name is one of them).
        std::vector<std::string> kept = {temporary + "x", "." + name + ".Ab-2Cd"};
        if (row.cut) kept.push_back("." + name + ".Ab12Cd");
        WriteFile(scratch / temporary, "[Tavik TLS");
        for (const std::string& other : kept) WriteFile(scratch / other, "kept");
        EXPECT_EQ(vek::platform::RemoveIniWriterTemporariesOf(ini_path), 1);
        EXPECT_FALSE(FileExists(scratch / temporary));
        for (const std::string& other : kept) EXPECT_TRUE(FileExists(scratch / other)) << other;
        EXPECT_TRUE(FileExists(ini_path));
    }
}

}  // namespace
