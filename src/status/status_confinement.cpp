#include "status/status_confinement.h"

#include <cstdlib>

#include "platform/confinement.h"
#include "platform/inband_device_nodes.h"

namespace vek::status {

vek::platform::WritePlaces StatusWritePlaces(const StatusWrites& writes) {
    vek::platform::WritePlaces places;
    // Written as a whole: a new file renamed onto the path.
    places.AddDirectoryOf(writes.output);
    if (writes.verify) {
        places.AddDirectory(writes.state_directory);
        places.AddDirectory(writes.temporary_directory);
        for (const std::string& node : vek::platform::InbandDeviceNodes()) places.AddFile(node);
    }
    return places;
}

std::string TemporaryDirectory() {
    const char* directory = std::getenv("TMPDIR");
    return directory != nullptr && directory[0] == '/' ? directory : "/tmp";
}

void ConfineStatus(const StatusWrites& writes) {
    // A status check runs every few minutes: no line when all went well.
    vek::platform::LogConfinement(vek::platform::Confine(StatusWritePlaces(writes)), false);
}

}  // namespace vek::status
