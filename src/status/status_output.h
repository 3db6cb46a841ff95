// The three forms of vekcertprov-status's answer. Each ends with a line end.
#pragma once

#include <string>

#include "status/status_facts.h"
#include "status/verdict.h"

namespace vek::status {

// The monitoring-plugins form: "VEKCERTPROV <LEVEL> - <summary> | days_left=N",
// then a few lines of detail.
std::string PluginText(const Verdict& verdict, const StatusFacts& facts);
// One JSON object: the verdict and its facts.
std::string JsonText(const Verdict& verdict, const StatusFacts& facts);
// Prometheus's text exposition format, for node_exporter's textfile collector.
std::string PrometheusText(const Verdict& verdict, const StatusFacts& facts);

}  // namespace vek::status
