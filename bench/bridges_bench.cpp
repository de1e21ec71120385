// pavrino-bench-bridges: how fast the MQTT bridge moves the monitor's records
// into a local mosquitto (started here on a free loopback port).
//   Mqtt/events  events per second (QoS 0) into the broker: each iteration
//                hands over a batch of events and one call after them, and
//                ends when the broker has acknowledged the call, which it
//                does only after the events before it on the connection
//   Mqtt/calls   call records per second acknowledged by the broker (QoS 1)
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "ChildProcess.h"
#include "MqttPublisher.h"

namespace {

using namespace pavrino::bridges;
namespace ts = pavrino::testsupport;

constexpr int kEventBatch = 1000;
constexpr int kCallBatch = 100;

// One broker for the whole run.
struct LocalBroker {
  ts::TempDir dir;
  int port = ts::FreeLoopbackPort();
  ts::Child process;
  bool up = false;
  LocalBroker() {
    if (!ts::HaveProgram("mosquitto")) return;
    const std::string conf = dir / "mosquitto.conf";
    ts::WriteFile(conf, "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n" +
                            (geteuid() == 0 ? "user root\n" : ""));
    up = process.Start({"mosquitto", "-c", conf}) && ts::WaitFor([&] { return ts::PortAccepts(port); }, 10);
  }
};

LocalBroker& Broker() {
  static LocalBroker broker;
  return broker;
}

std::unique_ptr<MqttPublisher> Connected(benchmark::State& state) {
  if (!Broker().up) {
    state.SkipWithError("mosquitto is not installed or did not start");
    return nullptr;
  }
  MqttOptions o;
  std::string error;
  ParseMqttUrl("mqtt://127.0.0.1:" + std::to_string(Broker().port) + "/bench", &o.target, &error);
  o.hostName = "bench";
  o.queueLimit = 1000000;
  o.inFlight = 64;
  o.log = [](LogLevel, const std::string&) {};
  auto pub = std::make_unique<MqttPublisher>(o);
  pub->Start();
  if (!ts::WaitFor([&] { return pub->connected(); }, 10)) {
    state.SkipWithError("no connection to the local broker");
    return nullptr;
  }
  return pub;
}

const std::string kEvent =
    "{\"time\":12.345,\"line_time\":12.3456,\"device\":0,\"path\":\"/dev/sdb\",\"channel\":2,\"kind\":\"dtmf\","
    "\"digit\":\"5\",\"hold\":7,\"ms\":108.5}";
const std::string kCall =
    "{\"time\":20.000,\"line_time\":4.0000,\"device\":0,\"path\":\"/dev/sdb\",\"channel\":2,\"kind\":\"call\","
    "\"start\":4.0000,\"end\":10.2000,\"length\":6.2000,\"wall_start\":\"2026-12-25T10:30:00.123Z\",\"fields\":"
    "[{\"tag\":\"T\",\"key\":\"date\",\"value\":\"12251030\"},{\"tag\":\"R\",\"key\":\"number\",\"value\":\"5550100\"}],"
    "\"digits\":\"5551234\",\"rings\":2,\"tones\":0,\"events\":57,\"recording\":null}";

void MqttEvents(benchmark::State& state) {
  auto pub = Connected(state);
  if (!pub) return;
  for (auto _ : state) {
    const std::uint64_t acked = pub->counts().callsSent;
    for (int i = 0; i < kEventBatch; ++i) pub->Event(0, 2, kEvent);
    pub->Call(0, 2, kCall);
    while (pub->counts().callsSent == acked) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  state.SetItemsProcessed(state.iterations() * kEventBatch);
  state.counters["missed"] = static_cast<double>(pub->counts().eventsMissed);
  pub->Stop(1);
}
BENCHMARK(MqttEvents)->Name("Mqtt/events")->UseRealTime()->Unit(benchmark::kMillisecond);

void MqttCalls(benchmark::State& state) {
  auto pub = Connected(state);
  if (!pub) return;
  for (auto _ : state) {
    const std::uint64_t target = pub->counts().callsSent + kCallBatch;
    for (int i = 0; i < kCallBatch; ++i) pub->Call(0, 2, kCall);
    while (pub->counts().callsSent < target) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  state.SetItemsProcessed(state.iterations() * kCallBatch);
  pub->Stop(1);
}
BENCHMARK(MqttCalls)->Name("Mqtt/calls")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
