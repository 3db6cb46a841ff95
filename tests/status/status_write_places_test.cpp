// Where vekcertprov-status may write once it has confined itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/status_confinement.h"

namespace vek::status {
namespace {

using vek::platform::PlaceKind;
using vek::platform::WritablePlace;

// Runs StatusWritePlaces over sets of planned writes and compares the resulting list with the
// exact places expected. A file to be written is represented by its parent directory, so a bare
// name such as "status.json" gives ".". The state directory counts only when verifying: the
// --output row names it too, yet expects just the output's directory.
TEST(StatusWritePlacesTest, AreTheOutputsDirectoryAndWhatAVerificationWrites) {
    const struct {
        const char* name;
        StatusWrites writes;
        std::vector<WritablePlace> expected;
    } cases[] = {
        {"standard output only: nowhere", {"", false, "/var/lib/vekcertprov", ""}, {}},
        {"--output",
         {"/var/lib/prometheus/node-exporter/vekcertprov.prom", false, "/var/lib/vekcertprov", ""},
         {{"/var/lib/prometheus/node-exporter", PlaceKind::kDirectory}}},
        {"--output as a bare name", {"status.json", false, "", ""}, {{".", PlaceKind::kDirectory}}},
        {"--verify",
         {"", true, "/var/lib/vekcertprov", ""},
         {{"/var/lib/vekcertprov", PlaceKind::kDirectory},
          {"/dev/null", PlaceKind::kFile},
          {"/dev/ipmi0", PlaceKind::kFile},
          {"/dev/ipmi/0", PlaceKind::kFile},
          {"/dev/ipmidev/0", PlaceKind::kFile}}},
        {"--verify beside an unconfirmed bundle",
         {"", true, "/var/lib/vekcertprov", "/etc/plovane/rceclient.p12"},
         {{"/var/lib/vekcertprov", PlaceKind::kDirectory},
          {"/dev/null", PlaceKind::kFile},
          {"/dev/ipmi0", PlaceKind::kFile},
          {"/dev/ipmi/0", PlaceKind::kFile},
          {"/dev/ipmidev/0", PlaceKind::kFile},
          {"/etc/plovane", PlaceKind::kDirectory}}},
    };
    // Vector equality checks order and length as well as content, so one extra writable place
    // fails the row. An unconfirmed bundle's directory must come last.
    for (const auto& c : cases) EXPECT_EQ(StatusWritePlaces(c.writes).List(), c.expected) << c.name;
}

}  // namespace
}  // namespace vek::status
