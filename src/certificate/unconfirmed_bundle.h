// The bundle of a run whose last chunk went out but whose answer never came:
// the controller may have stored its certificate, yet the run put the
// previous bundle back. It is kept beside the bundle as
// ".<bundle name>.unconfirmed" (the same file, or a copy that no other user
// can read) until it is settled: `vekcertprov-status --verify` moves it into
// place when the controller accepts it and refuses the bundle at the path,
// and removes it when the controller accepts the bundle at the path; a run
// whose certificate the controller confirms, and -delete, remove it too.
#pragma once

#include <string>

namespace vek::certificate {

std::string UnconfirmedBundlePath(const std::string& bundle_path);

// Keeps what the bundle path holds now as the unconfirmed bundle, replacing
// an earlier one in one step, durably. False with errno set.
bool KeepUnconfirmed(const std::string& bundle_path);

// Moves the unconfirmed bundle onto the bundle path in one step, durably.
// False with errno set (ENOENT: there is none).
bool AdoptUnconfirmed(const std::string& bundle_path);

// Removes the unconfirmed bundle, durably; true also when there is none.
// False with errno set.
bool RemoveUnconfirmed(const std::string& bundle_path);

}  // namespace vek::certificate
