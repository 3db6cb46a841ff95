// The run record of a run that held the run lock, filled from its summary.
#pragma once

#include "driver/run_summary.h"
#include "record/run_record.h"

namespace vek::driver {

vek::record::RunRecord FillRunRecord(const RunSummary& summary, int exit_status);

}  // namespace vek::driver
