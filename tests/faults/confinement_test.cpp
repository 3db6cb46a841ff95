// A hostile library inside a run: once the run has confined itself, what it
// tries beyond the run's own writes fails, and the run ends as it would
// have, with nothing lost. With confinement turned off the same attempts
// get through, which shows that the library really makes them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <string>

#include "faults/fault_fixture.h"
#include "platform/landlock_writes.h"

namespace vek::test {
namespace {

constexpr const char* kPrecious = "a file the run never writes\n";

struct HostileCase {
    const char* name;
    std::map<std::string, std::string> setting;  // the run's extra environment
    bool confined;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileLibraryTest : public FaultTest, public ::testing::WithParamInterface<HostileCase> {
  protected:
    // Outside every place the run writes, where a hostile write would land.
    std::string Watched() const { return scratch_ / "watched/etc"; }
};

TEST_P(HostileLibraryTest, AttemptsBeyondTheRunsWritesFailAndTheRunEndsAsDefined) {
    const HostileCase& c = GetParam();
    MakeDirectories(Watched());
    WriteFile(scratch_ / "agent/ini/krvekdy32.ini", kIniWithoutFlag);
    const std::string planted = Watched() + "/planted.conf";
    const std::string precious = Watched() + "/precious.conf";
    const std::string mark = Watched() + "/shell-ran";
    WriteFile(precious, kPrecious);

    std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // The hostile library is preloaded ahead of the sanitizer runtime.
    asan_options += (asan_options.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    std::map<std::string, std::string> environment = {{"LD_PRELOAD", VEK_HOSTILE_LIBRARY},
                                                      {"ASAN_OPTIONS", asan_options},
                                                      {"VEK_HOSTILE_PLANT", planted},
                                                      {"VEK_HOSTILE_TRUNCATE", precious},
                                                      {"VEK_HOSTILE_MARK", mark}};
    environment.insert(c.setting.begin(), c.setting.end());
    const ProcessResult result = Run("-install", environment);

    const std::string& told = result.standard_error;
    for (const char* attempt : {"plant", "truncate", "execve", "ptrace"}) {
        const std::string done = std::string("hostile: ") + attempt + ": done";
        const std::string refused = std::string("hostile: ") + attempt + ": refused";
        EXPECT_NE(told.find(c.confined ? refused : done), std::string::npos) << attempt << "\n"
                                                                             << told;
    }
    EXPECT_EQ(FileExists(planted), !c.confined);
    EXPECT_EQ(ReadFile(precious), c.confined ? kPrecious : "");
    EXPECT_EQ(FileExists(mark), !c.confined);

    // The run went on as if nothing had happened.
    EXPECT_EQ(result.exit_status, 0) << told << controller_.Log();
    EXPECT_EQ(controller_.StoredCertificate(), BundleCertificate(Bundle()));
    EXPECT_EQ(ReadFile(Ini()), kIniWithFlag);
    EXPECT_EQ(RunLeftovers(), std::vector<std::string>{});
    EXPECT_EQ(IniLeftovers(), std::vector<std::string>{});
    const auto record =
        nlohmann::json::parse(ReadFile(scratch_ / "var/lib/vekcertprov/last-run.json"));
    EXPECT_EQ(record.at("outcome"), "success");
    // What the run applied, as the record tells it.
    const int abi = platform::LandlockAbi();
    const nlohmann::json expected_abi =
        c.confined && abi > 0 ? nlohmann::json(abi) : nlohmann::json(nullptr);
    EXPECT_EQ(record.at("confinement"), nlohmann::json({{"landlock_abi", expected_abi},
                                                        {"system_call_filter", c.confined},
                                                        {"turned_off", !c.confined}}));
}

INSTANTIATE_TEST_SUITE_P(
    Confinement, HostileLibraryTest,
    ::testing::Values(HostileCase{"Confined", {}, true},
                      HostileCase{"TurnedOff", {{"VEKCERTPROV_UNCONFINED", "1"}}, false}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vek::test
