#include "status/status_confinement.h"

#include <sys/stat.h>

#include "certificate/material_settings.h"
#include "certificate/unconfirmed_bundle.h"

#include "platform/confinement.h"
#include "platform/inband_device_nodes.h"
#include "record/run_record.h"

namespace vek::status {

vek::platform::WritePlaces StatusWritePlaces(const StatusWrites& writes) {
    vek::platform::WritePlaces places;
    // Written as a whole: a new file renamed onto the path.
    places.AddDirectoryOf(writes.output);
    if (writes.verify) {
        places.AddDirectory(writes.state_directory);
        places.AddFile(kNullDevice);  // where the download's file copy goes
        for (const std::string& node : vek::platform::InbandDeviceNodes()) places.AddFile(node);
        // Moving an unconfirmed bundle into place or removing it, under the
        // run lock beside it.
        if (!writes.unconfirmed_bundle_of.empty())
            places.AddDirectoryOf(writes.unconfirmed_bundle_of);
    }
    return places;
}

void ConfineStatus(const std::string& output, bool verify) {
    StatusWrites writes;
    writes.output = output;
    writes.verify = verify;
    if (verify) {
        writes.state_directory = vek::record::StateDirectory();
        // A new directory could not be made once confined; the verification
        // says a failure.
        if (!vek::platform::ConfinementTurnedOff())
            vek::record::MakeStateDirectory(writes.state_directory);
        const std::string bundle_path = vek::certificate::BundlePath();
        struct stat status {};
        if (lstat(vek::certificate::UnconfirmedBundlePath(bundle_path).c_str(), &status) == 0)
            writes.unconfirmed_bundle_of = bundle_path;
    }
    // A status check runs every few minutes: no line when all went well.
    vek::platform::LogConfinement(vek::platform::Confine(StatusWritePlaces(writes)), false);
}

}  // namespace vek::status
