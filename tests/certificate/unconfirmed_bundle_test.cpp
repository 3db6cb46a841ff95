// The unconfirmed bundle beside the bundle: the same file when no other user
// can read the bundle, else a copy they cannot read; an earlier one replaced;
// moved into place and removed in one step each.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "certificate/unconfirmed_bundle.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

struct stat StatOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

TEST(UnconfirmedBundleFileTest, KeptNeverReadableByOthersThenAdoptedOrRemoved) {
    const struct {
        const char* name;
        mode_t bundle_mode;
        bool same_file;  // a hard link, not a copy
        mode_t kept_mode;
    } cases[] = {
        {"private bundle: the same file", 0600, true, 0600},
        {"bundle others can read: a copy they cannot", 0644, false, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        const std::string bundle = scratch / "rceclient.p12";
        const std::string kept = certificate::UnconfirmedBundlePath(bundle);
        EXPECT_EQ(kept, scratch / ".rceclient.p12.unconfirmed");

        WriteFile(kept, "older run\n");
        WriteFile(bundle, "run's bundle\n");
        ASSERT_EQ(::chmod(bundle.c_str(), c.bundle_mode), 0);
        ASSERT_TRUE(certificate::KeepUnconfirmed(bundle));
        EXPECT_EQ(ReadFile(kept), "run's bundle\n");
        EXPECT_EQ(StatOf(kept).st_ino == StatOf(bundle).st_ino, c.same_file);
        EXPECT_EQ(StatOf(kept).st_mode & 07777, c.kept_mode);

        // The run puts the previous bundle back: another file at the path.
        ASSERT_EQ(::unlink(bundle.c_str()), 0);
        WriteFile(bundle, "previous bundle\n");
        ASSERT_TRUE(certificate::AdoptUnconfirmed(bundle));
        EXPECT_EQ(ReadFile(bundle), "run's bundle\n");
        EXPECT_NE(::access(kept.c_str(), F_OK), 0);
        EXPECT_FALSE(certificate::AdoptUnconfirmed(bundle));  // none left

        ASSERT_TRUE(certificate::KeepUnconfirmed(bundle));
        ASSERT_TRUE(certificate::RemoveUnconfirmed(bundle));
        EXPECT_NE(::access(kept.c_str(), F_OK), 0);
        EXPECT_TRUE(certificate::RemoveUnconfirmed(bundle));  // none: nothing to do
        EXPECT_EQ(ReadFile(bundle), "run's bundle\n");
    }
}

}  // namespace
}  // namespace vek::test
