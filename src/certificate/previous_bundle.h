// What the bundle path held before a run, kept in the bundle's directory
// until the controller has confirmed every chunk of the run's certificate:
// the earlier bundle as ".<bundle name>.previous", or, when there was none,
// the empty marker ".<bundle name>.no-previous". Kept state found by a later
// run belongs to a run that was killed before its certificate was confirmed
// whole, so the controller still holds what the kept state describes.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vek::certificate {

std::string PreviousBundlePath(const std::string& bundle_path);
std::string NoPreviousBundlePath(const std::string& bundle_path);

// What the bundle path holds after a roll-back.
enum class RollBack {
    kPreviousRestored,  // the previous bundle, put back in place of the run's
    kPreviousKept,      // the previous bundle, which the run had not replaced
    kNone,              // there was none before the run, and there is none now
    kUnchanged,         // nothing had been kept aside, so nothing was touched
    kFailed,            // the bundle path could not be set back; errno tells why
};

class PreviousBundle {
  public:
    explicit PreviousBundle(std::string bundle_path);
    PreviousBundle(const PreviousBundle&) = delete;
    PreviousBundle& operator=(const PreviousBundle&) = delete;

    // Keeps what the bundle path holds now (a hard link, else a copy, or the
    // marker when it holds nothing), durably. False with errno set.
    bool KeepAside();
    // The controller confirmed the run's certificate whole: the kept state
    // goes, so that nothing undoes the run. False with errno set when it could
    // not be removed (a later run then decides by the run record).
    bool DropKeptState();
    // After a failure: the bundle path set back to what it held before the
    // run, and what it holds now.
    RollBack RollBackRun();
    // True while an earlier bundle is kept aside (not just the marker).
    bool KeepsPreviousBundle() const { return kept_ == Kept::kCopy; }

  private:
    std::string bundle_path_;
    std::string previous_path_;
    std::string no_previous_path_;
    enum class Kept { kNothing, kCopy, kMarker } kept_ = Kept::kNothing;
};

enum class KilledRunSettled {
    kNothingKept,       // no kept state: nothing to settle
    kPreviousPutBack,   // the kept bundle is back at the bundle path
    kRunBundleRemoved,  // there was none before the killed run: its bundle went
    kRunBundleKept,     // the bundle at the path is the confirmed one: the kept state went
    kFailed,            // errno tells why
};

// Settles what a killed run left, before the next run touches anything (under
// the run lock): kept state and the bundle writer's temporary files.
// `bundle_is_confirmed` is asked only when there is kept state: true when the
// bundle at the path is the certificate the controller is known to hold.
KilledRunSettled SettleKilledRun(const std::string& bundle_path,
                                 const std::function<std::optional<bool>()>& bundle_is_confirmed);

}  // namespace vek::certificate
