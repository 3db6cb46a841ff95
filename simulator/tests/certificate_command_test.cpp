#include <gtest/gtest.h>

#include "support/scratch_directory.h"
#include "support/simulated_controller.h"

TEST(Smoke, Starts) {
    vek::test::SimulatedController controller(VEK_TEST_SCRATCH_ROOT "/smoke");
    auto r = controller.SendCertificateCommand(vek::test::SimulatedController::UploadRequest(4, 0, "test"));
    EXPECT_TRUE(r.exchanged) << r.output;
    EXPECT_EQ(r.completion_code, 0xCC) << r.output;
}
