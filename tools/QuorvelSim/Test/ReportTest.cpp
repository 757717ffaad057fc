// The report model: each section carries one walk's facts as text and as JSON members, and the
// two renderers only put the sections together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Simulation/Invariants/InvariantChecks.h"
#include "tools/QuorvelSim/Report.h"
#include "tools/QuorvelSim/Runner.h"
#include "tools/QuorvelSim/ScenarioJson.h"

namespace qsim {
namespace {

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;

std::vector<std::string> MemberNames(const json &Document) {
  std::vector<std::string> Names;
  for (auto It = Document.begin(); It != Document.end(); ++It) Names.push_back(It.key());
  return Names;
}

TEST(ReportModel, TheRenderersJoinTheSectionsInOrder) {
  const ReportModel Model = {
      {"first line\n", {{"first", 1}, {"second", "two"}}},
      {"", {{"third", nullptr}}},  // facts only the document lists
      {"name \x1B[31m\n", {}},     // a line only people read, escaped for the terminal
  };
  EXPECT_EQ(RenderText(Model), "first line\nname \\x1B[31m\n");
  const json Document = RenderJson(Model);
  EXPECT_THAT(MemberNames(Document), ElementsAre("first", "second", "third"));
  EXPECT_EQ(Document["second"], "two");
}

// Two sections naming one member would let the later value replace the earlier one in place,
// so the document would lose a fact without a sign.
TEST(ReportModel, AMemberGivenByTwoSectionsIsAFaultOfTheModel) {
  const ReportModel Model = {{"", {{"uarts", json::array()}}}, {"", {{"uarts", 1}}}};
  EXPECT_THROW(RenderJson(Model), std::logic_error);
}

// The text of a section and its members come from one walk: for every example scenario, the
// lines a list shows in the text and the entries of the same list in the document agree.
struct ListAgreement {
  const char *Member;   // the section that holds the list is the one with this member
  const char *Pointer;  // the list inside the member, as a JSON pointer ("" = the member)
  const char *Line;     // a text line of one entry
};

const ListAgreement LISTS[] = {
    {"settingsChanged", "", R"(^  \w+ = .*  \(build: )"},
    {"ipmi", "/requests", R"(^  request \d+ at )"},
    {"imageHandleProtocols", "", R"(^  [0-9A-Fa-f]{8}-[0-9A-Fa-f-]+  )"},
    {"assertions", "", R"(^  \[[^\]]*\] )"},
    {"breakpoints", "", R"(^  #\d+ at )"},
    {"portE8", "", R"(^  0x[0-9A-F]{8} ")"},
    {"events", "", R"(^  \S+ at \S+ -> )"},
    {"timeline", "", R"(^ +\d+\.\d{3} ms  \S)"},
    {"trace", "", R"(^ +\d+\.\d{3} us  )"},
};

size_t MatchingLines(const std::string &Text, const std::regex &Line) {
  std::istringstream Lines(Text);
  size_t Count = 0;
  for (std::string L; std::getline(Lines, L);) Count += std::regex_search(L, Line) ? 1 : 0;
  return Count;
}

// A board without the ISA COM1/COM2 leaves their ports to nothing, unless a PCI UART's BAR takes
// one: the console's accesses there are unclaimed, as on the board.
void LegacyPortsMayBeMissing(const Scenario &Setup,
                             std::optional<sim::ExpectUnclaimedAccesses> &Expect) {
  if (!Setup.Uarts[0].Present || !Setup.Uarts[1].Present) Expect.emplace(0x2F8, 0x3FF);
}

TEST(ReportModel, EveryListHasAsManyTextLinesAsDocumentEntries) {
  std::map<std::string, size_t> Entries;  // over all scenarios, so that no row checks nothing
  // Every scenario of the shared folder that the simulation runs.
  for (const ScenarioListing &Example : ListScenarios(QUORVEL_SIM_SCENARIO_DIR)) {
    ASSERT_EQ(Example.Problem, "");
    const std::filesystem::path File(Example.Path);
    const Scenario Setup = LoadScenarioFile(Example.Path);
    std::optional<sim::ExpectUnclaimedAccesses> Missing;
    LegacyPortsMayBeMissing(Setup, Missing);
    const RunResult Run = RunScenario(Setup);
    for (const ReportSection &Section : BuildReport(Run, true)) {
      for (const auto &[Name, Value] : Section.Members) {
        for (const ListAgreement &List : LISTS) {
          if (Name != List.Member) continue;
          const json &Items = Value.at(json::json_pointer(List.Pointer));
          ASSERT_TRUE(Items.is_array()) << Name;
          EXPECT_EQ(MatchingLines(Section.Text, std::regex(List.Line)), Items.size())
              << File.filename() << ": " << Name << List.Pointer << " in\n"
              << Section.Text;
          Entries[Name] += Items.size();
        }
      }
    }
  }
  for (const ListAgreement &List : LISTS) {
    EXPECT_GT(Entries[List.Member], 0u) << "no example scenario has an entry in " << List.Member;
  }
}

}  // namespace
}  // namespace qsim
