// What a run did, for people (text) and for scripts (one JSON document with the same facts).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "tools/QuorvelSim/Runner.h"

namespace qsim {

// Report format version carried by the JSON document; bumped when a field changes meaning.
inline constexpr const char *REPORT_FORMAT = "quorvel-sim-report/1";

// The report is a row of sections. Each section is built by one walk over its part of the
// result and carries the same facts in both forms: the text a person reads and the members of
// the JSON document. The document's members therefore keep the order of the text.
struct ReportSection {
  std::string Text;  // whole lines, each ending in "\n"; may be empty
  std::vector<std::pair<std::string, nlohmann::ordered_json>> Members;
};
using ReportModel = std::vector<ReportSection>;

ReportModel BuildReport(const RunResult &Run, bool WithTrace);
// The sections' text in order, with no control character but the line ends left in it.
std::string RenderText(const ReportModel &Model);
// The sections' members as one object; a member name given twice is a fault of the model
// (std::logic_error), since the later value would silently replace the earlier one.
nlohmann::ordered_json RenderJson(const ReportModel &Model);

std::string TextReport(const RunResult &Run, bool WithTrace);
nlohmann::ordered_json JsonReport(const RunResult &Run, bool WithTrace);

// Bytes as text with control characters made visible: "\r", "\n", "\t", "\\", others "\xNN".
std::string VisibleText(const std::vector<uint8_t> &Bytes);

// The hardware trace with the firmware calls, IPMI sends and runner steps placed where they
// began. A poll (a short cycle of accesses that keeps seeing the same values) is folded: its
// cycle is listed once, and the cycle's last line carries the repeat count.
struct TraceLine {
  uint64_t TimeNs = 0;
  bool Event = false;  // a firmware call, IPMI send or runner step
  std::string Kind;    // "io", "mmio", "pci", "cpu", "fw", "ipmi", "sim"
  unsigned Depth = 0;
  std::string Text;
  uint64_t Repeats = 0;  // further identical cycles folded after this line
  size_t Period = 0;     // lines in the cycle that ends with this one
  uint64_t LastTimeNs = 0;
};
std::vector<TraceLine> InterleavedTrace(const RunResult &Run);

}  // namespace qsim
