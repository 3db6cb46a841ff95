#include "status/status_confinement.h"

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
    }
    // A status check runs every few minutes: no line when all went well.
    vek::platform::LogConfinement(vek::platform::Confine(StatusWritePlaces(writes)), false);
}

}  // namespace vek::status
