// Where a run may write once it has confined itself, from the paths it
// writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/run_confinement.h"

namespace vek::driver {
namespace {

using vek::platform::PlaceKind;
using vek::platform::WritablePlace;

// Device nodes expected in every case, after the directories. The test gives RunWritePlaces the
// paths of one run and compares the whole list: a file counts through its parent directory, a
// directory stands for itself, and a directory reached twice is listed once. Relative paths stay
// relative.
const std::vector<WritablePlace> kDeviceNodes = {{"/dev/ipmi0", PlaceKind::kFile},
                                                 {"/dev/ipmi/0", PlaceKind::kFile},
                                                 {"/dev/ipmidev/0", PlaceKind::kFile}};

// Takes the directories by value and appends the nodes. Vector equality is ordered, so the nodes
// must come last, in this order.
std::vector<WritablePlace> WithDeviceNodes(std::vector<WritablePlace> places) {
    places.insert(places.end(), kDeviceNodes.begin(), kDeviceNodes.end());
    return places;
}

TEST(RunWritePlacesTest, AreTheDirectoriesOfWhatTheRunWritesAndTheDeviceNode) {
    const struct {
        const char* name;
        // Filled by position: bundle, lock file, certificate file, a directory, INI file. The
        // bundle and its lock share a directory, so the first case has five paths and four
        // directories.
        RunWrites writes;
        std::vector<WritablePlace> expected;
    } cases[] = {
        {"shipped paths",
         {"/etc/cim/quibro/quenlo/Vek/rceclient.p12",
          "/etc/cim/quibro/quenlo/Vek/.rceclient.p12.lock", "/tmp/ClientCert.crt",
          "/var/lib/vekcertprov", "/opt/quibro/quenlo/Vek/ini/krvekdy32.ini"},
         WithDeviceNodes({{"/etc/cim/quibro/quenlo/Vek", PlaceKind::kDirectory},
                          {"/tmp", PlaceKind::kDirectory},
                          {"/var/lib/vekcertprov", PlaceKind::kDirectory},
                          {"/opt/quibro/quenlo/Vek/ini", PlaceKind::kDirectory}})},
        {"relative paths of a test build",
         {"etc/rceclient.p12", "etc/.rceclient.p12.lock", "tmp/ClientCert.crt",
          "var/lib/vekcertprov", "/scratch/agent/ini/krvekdy32.ini"},
         WithDeviceNodes({{"etc", PlaceKind::kDirectory},
                          {"tmp", PlaceKind::kDirectory},
                          {"var/lib/vekcertprov", PlaceKind::kDirectory},
                          {"/scratch/agent/ini", PlaceKind::kDirectory}})},
        {"no INI path: the library named no agent directory",
         {"/etc/Vek/rceclient.p12", "/etc/Vek/.rceclient.p12.lock", "/tmp/ClientCert.crt",
          "/var/lib/vekcertprov", std::nullopt},
         WithDeviceNodes({{"/etc/Vek", PlaceKind::kDirectory},
                          {"/tmp", PlaceKind::kDirectory},
                          {"/var/lib/vekcertprov", PlaceKind::kDirectory}})},
        {"everything in one directory, no lock",
         {"/srv/vek/rceclient.p12", "", "/srv/vek/ClientCert.crt", "/srv/vek/",
          "/srv/vek/krvekdy32.ini"},
         WithDeviceNodes({{"/srv/vek", PlaceKind::kDirectory}})},
    };
    // In the last case /srv/vek/ loses its slash and joins the parents of the three files as one
    // entry; the empty lock path adds none.
    for (const auto& c : cases) EXPECT_EQ(RunWritePlaces(c.writes).List(), c.expected) << c.name;
}

}  // namespace
}  // namespace vek::driver
