// The upload's clock in a test copy of the tool: the monotonic clock, moved
// 61 seconds ahead as soon as the file named by VEK_TEST_CLOCK_JUMP_FILE is
// another file than at the first reading (it appeared, or was replaced). The
// simulated controller replaces its stored certificate when it has the whole
// text, before it answers the last chunk, so that answer is read after the
// 60-second limit without a test waiting a minute.
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <optional>

#include "transfer/clock.h"

namespace vek::transfer {
namespace {

constexpr int64_t kJumpSeconds = 61;

std::optional<ino_t> Inode(const char* path) {
    struct stat status;
    if (path == nullptr || stat(path, &status) != 0) return std::nullopt;
    return status.st_ino;
}

}  // namespace

int64_t CurrentTimeSeconds() {
    static const char* const path = std::getenv("VEK_TEST_CLOCK_JUMP_FILE");
    static const std::optional<ino_t> first = Inode(path);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const bool jumped = path != nullptr && Inode(path) != first;
    return static_cast<int64_t>(now.tv_sec) + (jumped ? kJumpSeconds : 0);
}

}  // namespace vek::transfer
