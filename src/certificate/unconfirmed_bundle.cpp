#include "certificate/unconfirmed_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "certificate/bundle_store.h"
#include "platform/file_owner.h"
#include "platform/file_replacement.h"

namespace vek::certificate {
namespace {

using vek::platform::DirectoryOf;
using vek::platform::SyncDirectory;

// Rights no user but the bundle's owner and group may have.
constexpr mode_t kOthersRights = 0007;

// A hard link of `source` under a fresh name beside `target`, renamed onto
// `target`: the same file, its mode and owner, in place of the old one.
bool LinkInPlaceOf(const std::string& source, const std::string& target) {
    // mkstemp picks a free name; the file it makes goes again at once.
    std::string temporary = vek::platform::HiddenSiblingOf(target, ".XXXXXX");
    const vek::platform::Descriptor made(mkstemp(temporary.data()));
    if (!made.valid()) return false;
    unlink(temporary.c_str());
    if (link(source.c_str(), temporary.c_str()) != 0) return false;
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    return true;
}

// A copy of `source` at `target`, replaced as a whole, with `mode`.
bool CopyInPlaceOf(const std::string& source, const std::string& target, mode_t mode) {
    vek::platform::FilePtr input(std::fopen(source.c_str(), "rb"));
    if (!input) return false;
    const vek::platform::FileReplacement copied =
        vek::platform::ReplaceFile(target, mode, [&](std::FILE* output) {
            char block[4096];
            size_t length = 0;
            while ((length = std::fread(block, 1, sizeof block, input.get())) > 0) {
                if (std::fwrite(block, 1, length, output) != length) return false;
            }
            return std::ferror(input.get()) == 0;
        });
    return copied == vek::platform::FileReplacement::kReplaced;
}

}  // namespace

std::string UnconfirmedBundlePath(const std::string& bundle_path) {
    return vek::platform::HiddenSiblingOf(bundle_path, ".unconfirmed");
}

bool KeepUnconfirmed(const std::string& bundle_path) {
    const std::string unconfirmed = UnconfirmedBundlePath(bundle_path);
    struct stat status {};
    if (lstat(bundle_path.c_str(), &status) != 0) return false;
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // The same file when others cannot read it, else a copy they cannot.
    const bool kept = (status.st_mode & kOthersRights) == 0
                          ? LinkInPlaceOf(bundle_path, unconfirmed) ||
                                CopyInPlaceOf(bundle_path, unconfirmed, kBundleMode)
                          : CopyInPlaceOf(bundle_path, unconfirmed, status.st_mode & 0770);
    return kept && SyncDirectory(DirectoryOf(bundle_path));
}

bool AdoptUnconfirmed(const std::string& bundle_path) {
    if (rename(UnconfirmedBundlePath(bundle_path).c_str(), bundle_path.c_str()) != 0) return false;
    SyncDirectory(DirectoryOf(bundle_path));
    return true;
}

bool RemoveUnconfirmed(const std::string& bundle_path) {
    if (unlink(UnconfirmedBundlePath(bundle_path).c_str()) != 0) return errno == ENOENT;
    SyncDirectory(DirectoryOf(bundle_path));
    return true;
}

}  // namespace vek::certificate
