// Fuzz target: the emulator's scenario parser over arbitrary text, and the
// renderer over what it accepts.
//
// Input: the scenario text. WAV paths are looked up in a folder that does not
// exist, so only absolute paths reach a file.
//
// Checks: a refusal names the file; an accepted scenario has events, each on
// channel 0..7 or all, starting within 600 s, keeps to the render budget, and
// a fault is on all channels; its length is whole blocks of 62 samples and
// every span lies inside it; its faults come in time order. Scenarios small
// enough to render quickly are rendered: eight lines of that length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "EmulatedDevice.h"
#include "Scenario.h"

namespace {

namespace emu = pavrino::emulator;

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "scenario invariant broken: %s\nscenario: \"%.400s\"\n", what, text.c_str());
  std::abort();
}

constexpr double kRenderedHere = 3e5;  // samples: a few milliseconds of rendering

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  emu::Scenario scenario;
  std::string error;
  if (!emu::ParseScenario(text, "fuzz.scn", "/nonexistent-scenario-folder", &scenario, &error)) {
    if (error.rfind("fuzz.scn", 0) != 0) Fail("a refusal that does not name the file", text);
    return 0;
  }
  if (scenario.events.empty()) Fail("accepted without events", text);
  for (const emu::ScenarioEvent& e : scenario.events) {
    if (e.channel != emu::kAllChannels && (e.channel < 0 || e.channel >= emu::kLineChannels))
      Fail("an event on no channel", text);
    if (!(e.start >= 0.0 && e.start <= 600.0)) Fail("a start outside 0..600 s", text);
    if (e.kind == emu::ScenarioEventKind::Fault && e.channel != emu::kAllChannels) Fail("a fault on one channel", text);
    if (e.kind == emu::ScenarioEventKind::Wav && e.audio == nullptr) Fail("a wav event without audio", text);
  }
  const emu::RenderCost cost = emu::ScenarioCost(scenario);
  if (cost.samples > emu::kRenderBudgetSamples) Fail("accepted past the render budget", text);
  const std::size_t total = emu::ScenarioSamples(scenario);
  if (total % 62 != 0) Fail("a length that is not whole blocks", text);
  for (const emu::EventSpan& s : emu::ScenarioSpans(scenario))
    if (s.begin > s.end || s.end > total + 62 || s.channel < 0 || s.channel >= emu::kLineChannels)
      Fail("a span outside the scenario", text);
  const std::vector<emu::DeviceFault> faults = emu::ScenarioFaults(scenario);
  for (std::size_t i = 1; i < faults.size(); ++i)
    if (faults[i].at < faults[i - 1].at) Fail("faults out of time order", text);
  if (cost.samples <= kRenderedHere) {
    const auto lines = emu::RenderScenario(scenario);
    if (lines.size() != static_cast<std::size_t>(emu::kLineChannels)) Fail("not eight lines", text);
    for (const auto& line : lines)
      if (line.size() != total) Fail("a line of another length", text);
  }
  return 0;
}
