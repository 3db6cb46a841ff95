// The bundle that was there before a run, kept aside under the name
// ".<bundle name>.previous" in the bundle's directory until the run knows
// whether the controller accepted anything of it. It exists only while
// nothing of the run was accepted, so a copy left by a killed run is the
// credential the controller still holds: the next run puts it back.
#pragma once

#include <sys/types.h>

#include <string>

namespace vek::certificate {

std::string PreviousBundlePath(const std::string& bundle_path);

enum class BundleCleanUp {
    kRestored,      // the previous bundle is back at the bundle path
    kRemoved,       // the run's bundle was removed (there was none before, or it was accepted)
    kNoBundleLeft,  // nothing was at the bundle path to remove
    kFailed,        // the previous bundle could not be put back; errno tells why
};

class PreviousBundle {
  public:
    explicit PreviousBundle(std::string bundle_path);
    PreviousBundle(const PreviousBundle&) = delete;
    PreviousBundle& operator=(const PreviousBundle&) = delete;

    // Keeps the bundle at the path aside (a hard link, else a copy), durably.
    // True also when there is no bundle to keep; false with errno set.
    bool Keep();
    // From now on a failure removes the bundle: the controller has accepted
    // something, so the kept copy is no longer what it holds.
    void Discard();
    // After a failure: the kept bundle back by rename, or, when there was
    // none (or it was discarded), the run's bundle removed.
    BundleCleanUp Restore();

  private:
    std::string bundle_path_;
    std::string previous_path_;
    bool kept_ = false;
};

// What a killed run left, settled by the next run under the run lock before
// it touches anything: a kept previous bundle is put back, and temporary
// files of the bundle writer are removed. True when a bundle was put back.
bool SettleLeftovers(const std::string& bundle_path);

}  // namespace vek::certificate
