// pavrino-monitor: opens devices, polls them, prints every event, groups the
// events of each line into calls, records the calls and serves a live panel.
// Options, output and exit codes: Options.cpp's help and the README's Monitor
// section.
//
// The rooms: Options (the command line), Supervisor (the parent process that
// forwards the stop signals), DeviceFiles (what may be opened, and the lock
// on it), PollLoop (the poll thread), LineMonitor (lines and calls), and the
// outputs (Outputs: text, JSON, raw, panel; Recording: the record folder;
// CallLogOutput: the call log and its retention; BridgeOutputs: MQTT,
// webhooks and the caller-ID feed).
// The poll runs on a thread of its own and this main thread waits for the
// stop signals, so that Ctrl-C and SIGTERM stop the monitor within a second
// even when a device does not answer a read or standard output is not read.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeOutputs.h"
#include "CallLog.h"
#include "CentralView.h"
#include "CallLogOutput.h"
#include "CallLogQueue.h"
#include "DeviceFiles.h"
#include "DeviceReader.h"
#include "LineMonitor.h"
#include "MqttSubscription.h"
#include "Options.h"
#include "Outputs.h"
#include "Panel.h"
#include "PanelLogin.h"
#include "PanelTransport.h"
#include "PollLoop.h"
#include "Recording.h"
#include "ServiceNotify.h"
#include "Settings.h"
#include "Supervisor.h"
#include "pavrino/PavrinoDevice.h"

namespace {

using namespace pavrino::monitor;

constexpr int kStallSeconds = 10;   // a device silent this long is named on standard error
constexpr int kStopGraceMs = 900;   // how long a stop waits for the poll thread (its reads wait 400 ms)
constexpr int kLastWriteMs = 200;   // how long a stop without the poll thread tries standard output
constexpr double kBridgeFlushSeconds = 0.5;  // how long a stop gives the bridges for the last calls

// A host as it stands before ":PORT" in an address: an IPv6 one in brackets.
std::string AddressHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The panel's address, which scripts and the tests read from this line.
void SayPanelAddress(const std::string& host, bool tls, int port) {
  std::fprintf(stderr, "panel: %s://%s:%d/\n", tls ? "https" : "http", AddressHost(host).c_str(), port);
}

void CloseAll(const std::vector<std::int32_t>& devices) {
  for (std::int32_t d : devices) PavrinoClose(d);
}

// The call log, when it can be opened; when not, the monitor says so and
// goes on without it.
std::unique_ptr<pavrino::calllog::CallLog> OpenCallLog(const std::string& path) {
  pavrino::calllog::LogOptions logOptions;
  logOptions.onMessage = [](const std::string& text) { std::fprintf(stderr, "pavrino-monitor: %s\n", text.c_str()); };
  std::string why;
  auto log = pavrino::calllog::CallLog::Open(path, std::move(logOptions), &why);
  if (!log) {
    std::fprintf(stderr, "pavrino-monitor: cannot open the call log: %s; monitoring goes on, but no call of this "
                 "run is logged (--db FILE logs elsewhere, --no-db turns the log off)\n", why.c_str());
    return nullptr;
  }
  if (log->interruptedAtOpen() > 0)
    std::fprintf(stderr, "pavrino-monitor: call log %s: %lld calls left open by a monitor that was stopped without "
                 "ending them are marked interrupted\n", path.c_str(), static_cast<long long>(log->interruptedAtOpen()));
  return log;
}

// --subscribe: no device and no poll; what the hosts publish goes to the
// panel and the call log until a stop signal (or --duration).
// The panel has the login and TLS of a monitor of devices.
int RunCentral(const Options& options, const pavrino::bridges::MqttOptions& subscription,
               std::shared_ptr<pavrino::monitor::TlsContext> panelTls, const sigset_t& stopSignals,
               unsigned long long watchdogUs) {
  std::unique_ptr<Panel> panel;
  const bool tls = panelTls != nullptr;
  if (options.serve) {
    panel = std::make_unique<Panel>();
    panel->RequireLogin(options.passwordHash);
    panel->UseTls(std::move(panelTls));
    std::string why;
    if (!panel->Start(options.serveHost, options.servePort, "", options.anyAddress, &why)) {
      std::fprintf(stderr, "pavrino-monitor: cannot serve the panel on %s:%d: %s\n", options.serveHost.c_str(),
                   options.servePort, why.c_str());
      return 1;
    }
  }
  std::unique_ptr<pavrino::calllog::CallLog> callLog;
  std::unique_ptr<Retention> retention;
  std::string dbPath;
  if (!options.noDb) {
    dbPath = options.dbPath.empty() ? pavrino::calllog::DefaultLogPath() : options.dbPath;
    callLog = OpenCallLog(dbPath);
    if (callLog && panel) panel->SetCallLog(dbPath, [log = callLog.get()] { return log->EndsWaiting(); });
    if (callLog && (options.keepDays || options.maxDiskBytes))
      retention = std::make_unique<Retention>(dbPath, "", options.keepDays, options.maxDiskBytes);
  }
  CentralView view(panel.get(), callLog.get(),
                   [](const std::string& text) { std::fprintf(stderr, "pavrino-monitor: %s\n", text.c_str()); });
  view.Setup();
  if (panel) {
    if (options.noTls)
      std::fprintf(stderr, "pavrino-monitor: WARNING: --no-tls: the panel's password, its session cookie and the "
                   "callers of every host cross the network in the clear; anyone on the way reads them\n");
    SayPanelAddress(options.serveHost, tls, panel->port());
  }
  pavrino::bridges::MqttSubscriber subscriber(subscription,
                                              [&view](const pavrino::bridges::HostMessage& m) { view.Take(m); });
  std::string why;
  if (!subscriber.Start(&why)) {
    std::fprintf(stderr, "pavrino-monitor: %s\n", why.c_str());
    if (panel) panel->Stop();
    return 1;
  }
  pavrino::service::NotifyReady("showing the hosts under " + pavrino::bridges::DescribeMqttTarget(subscription.target));
  const auto start = std::chrono::steady_clock::now();
  auto lastWatchdog = start;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (watchdogUs > 0 && now - lastWatchdog >= std::chrono::microseconds(watchdogUs)) {
      lastWatchdog = now;
      pavrino::service::NotifyWatchdog();
    }
    if (options.duration >= 0 && std::chrono::duration<double>(now - start).count() >= options.duration) break;
    const timespec tick{0, 100 * 1000 * 1000};
    const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGHUP) {
      std::fprintf(stderr, "pavrino-monitor: SIGHUP: --subscribe has no labels or phone book to read again\n");
      continue;
    }
    if (sig > 0) break;
  }
  pavrino::service::NotifyStopping();
  subscriber.Stop();
  if (panel) panel->Stop();
  if (panel && callLog) panel->SetCallLog(dbPath);  // asks the log no more
  retention.reset();
  callLog.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string problem;
  const std::string defaultSettings = pavrino::config::DefaultSettingsPath();
  const bool haveDefaultSettings = ::access(defaultSettings.c_str(), F_OK) == 0;
  switch (ParseOptions(argc, argv, &options, &problem, haveDefaultSettings)) {
    case ParseOutcome::Run: break;
    case ParseOutcome::Help: std::fputs(kMonitorHelp, stdout); return 0;
    case ParseOutcome::Version: std::printf("pavrino-monitor %s\n", PAVRINO_VERSION_TEXT); return 0;
    case ParseOutcome::HashPassword: return pavrino::monitor::RunHashPassword(stdin, stdout, stderr);
    case ParseOutcome::Error:
      std::fprintf(stderr, "pavrino-monitor: %s\n", problem.c_str());
      std::fprintf(stderr, "usage: pavrino-monitor [OPTION]... DEVICE...  (--help lists the options)\n");
      return 2;
  }

  // The settings file: what the command line left open, the labels and the phone book.
  pavrino::config::Settings settings;
  const std::string settingsPath = !options.configPath.empty() ? options.configPath
                                   : haveDefaultSettings        ? defaultSettings
                                                                : std::string();
  if (!settingsPath.empty()) {
    if (!pavrino::config::LoadSettings(settingsPath, &settings, &problem) ||
        !ApplySettings(settings, &options, &problem)) {
      std::fprintf(stderr, "pavrino-monitor: %s\n", problem.c_str());
      return 2;
    }
  }
  if (options.recordFormat.empty()) options.recordFormat = "wav";

  // The panel's login and TLS, before anything is opened.
  if (!CheckPanelAccess(options, &problem)) {
    std::fprintf(stderr, "pavrino-monitor: %s\n", problem.c_str());
    return 2;
  }
  std::shared_ptr<pavrino::monitor::TlsContext> panelTls;
  if (options.serve) {
    std::string warning;
    if (!options.passwordHash.empty() && !pavrino::monitor::CheckPasswordHash(options.passwordHash, &problem, &warning)) {
      std::fprintf(stderr, "pavrino-monitor: %s: panel.password_hash %s\n", settingsPath.c_str(), problem.c_str());
      return 2;
    }
    if (!warning.empty()) std::fprintf(stderr, "pavrino-monitor: warning: panel.password_hash %s\n", warning.c_str());
    if (!options.tlsCert.empty()) {
      panelTls = pavrino::monitor::TlsContext::Load(options.tlsCert, options.tlsKey, &problem);
      if (!panelTls) {
        std::fprintf(stderr, "pavrino-monitor: %s\n", problem.c_str());
        return 1;
      }
    }
  }

  // The bridges' addresses and secrets before anything is opened.
  BridgeSettings bridgeSettings;
  const bool bridges = options.subscribeUrl.empty() && (!options.mqttUrl.empty() || !options.webhooks.empty() ||
                                                        options.ncid || !options.hostName.empty());
  if (bridges) {
    const BridgeProblem bad = SetUpBridges(options, &bridgeSettings, &problem);
    if (bad != BridgeProblem::None) {
      std::fprintf(stderr, "pavrino-monitor: %s\n", problem.c_str());
      return bad == BridgeProblem::BadOption ? 2 : 1;
    }
  }

  pavrino::bridges::MqttOptions subscription;
  if (!options.subscribeUrl.empty()) {
    const BridgeProblem bad = SetUpSubscription(options, &subscription, &problem);
    if (bad != BridgeProblem::None) {
      std::fprintf(stderr, "pavrino-monitor: %s\n", problem.c_str());
      return bad == BridgeProblem::BadOption ? 2 : 1;
    }
  }

  // The stop signals are taken by sigtimedwait alone, in the supervisor and
  // in the monitor's main thread: every thread and process started from here
  // on inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);  // not a stop: it rereads the labels and the phone book
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int statusFd = -1;
  // Read before the supervisor forks: the service manager's watchdog is set
  // for this process, and the poll's process below is its child.
  const unsigned long long watchdogUs = pavrino::service::WatchdogIntervalMicroseconds();
  Supervise(stopSignals, &statusFd);
  ::signal(SIGPIPE, SIG_IGN);  // a page closed mid-stream, a reader of standard output gone
  if (!options.subscribeUrl.empty()) {
    const int status = RunCentral(options, subscription, panelTls, stopSignals, watchdogUs);
    std::fflush(stderr);
    SayStatus(statusFd, status);
    return status;
  }

  if (!options.recordDir.empty()) {
    std::string why;
    if (!CheckRecordFolder(options.recordDir, &why)) {
      std::fprintf(stderr, "pavrino-monitor: cannot record in %s: %s\n", options.recordDir.c_str(), why.c_str());
      SayStatus(statusFd, 1);
      return 1;
    }
    RepairRecordings(options.recordDir);
  }

  std::vector<std::int32_t> opened;
  std::vector<DeviceName> names;
  std::vector<std::unique_ptr<DeviceReader>> readers;
  for (const std::string& path : options.paths) {
    std::string why, warning;
    const bool usable = CheckDevicePath(path, &why, &warning);
    if (usable && !warning.empty()) std::fprintf(stderr, "pavrino-monitor: warning: %s\n", warning.c_str());
    const bool free = usable && LockDevice(path, &why);
    const std::int32_t d = free ? OpenDevice(path) : -1;
    if (d < 0) {
      std::fprintf(stderr, "pavrino-monitor: cannot %s device %s: %s\n", usable && !free ? "monitor" : "open",
                   path.c_str(), !usable || !free ? why.c_str() : WhyNotOpened(path).c_str());
      CloseAll(opened);
      SayStatus(statusFd, 1);
      return 1;
    }
    opened.push_back(d);
    names.push_back(DeviceName{d, path});
    readers.push_back(std::make_unique<DeviceReader>());
    if (!readers.back()->Open(path, &why)) {
      std::fprintf(stderr, "pavrino-monitor: cannot open device %s: %s\n", path.c_str(), why.c_str());
      CloseAll(opened);
      SayStatus(statusFd, 1);
      return 1;
    }
  }

  LineMonitor monitor(names, options.callGap);
  std::string text;  // standard output's share of each page, written by the poll loop
  std::unique_ptr<RecordingOutput> recording;
  if (!options.recordDir.empty()) {
    recording = std::make_unique<RecordingOutput>(options.recordDir, monitor.lineCount(), options.recordFormat == "flac");
    monitor.AddOutput(recording.get());  // first: a call's summary names its recording
  }
  TextOutput textOutput(options.format, &text);
  monitor.AddOutput(&textOutput);

  std::unique_ptr<Panel> panel;
  std::unique_ptr<PanelOutput> panelOutput;
  if (options.serve) {
    panel = std::make_unique<Panel>();
    panel->RequireLogin(options.passwordHash);
    panel->UseTls(panelTls);
    std::string why;
    if (!panel->Start(options.serveHost, options.servePort, options.recordDir, options.anyAddress, &why)) {
      std::fprintf(stderr, "pavrino-monitor: cannot serve the panel on %s:%d: %s\n", options.serveHost.c_str(),
                   options.servePort, why.c_str());
      CloseAll(opened);
      SayStatus(statusFd, 1);
      return 1;
    }
    panelOutput = std::make_unique<PanelOutput>(panel.get(), &monitor);
    panelOutput->Setup(!options.recordDir.empty(), options.callGap);
    monitor.AddOutput(panelOutput.get());
    if (options.noTls)
      std::fprintf(stderr, "pavrino-monitor: WARNING: --no-tls: the panel's password, its session cookie, the "
                   "callers and the recordings cross the network in the clear; anyone on the way reads them\n");
    SayPanelAddress(options.serveHost, panelTls != nullptr, panel->port());
  }

  // The calls for the broker wait in the call log, so that those left at a
  // stop or a crash go out after the next start.
  const std::string dbPath = options.dbPath.empty() ? pavrino::calllog::DefaultLogPath() : options.dbPath;
  std::shared_ptr<pavrino::bridges::CallLogQueue> mqttQueue;
  if (bridgeSettings.mqtt && !options.noDb) {
    std::string why;
    mqttQueue = pavrino::bridges::CallLogQueue::Open(dbPath, bridgeSettings.mqttOptions.queueLimit, 2000,
                                                     bridgeSettings.mqttOptions.log, &why);
    if (!mqttQueue) {
      std::fprintf(stderr, "pavrino-monitor: warning: cannot keep the calls for the MQTT broker in the call log: %s; "
                   "they wait in memory and are lost with this process\n", why.c_str());
    } else {
      bridgeSettings.mqttOptions.queue = mqttQueue;
      if (mqttQueue->leftAtOpen() > 0)
        std::fprintf(stderr, "pavrino-monitor: call log %s: %zu calls left by the last run wait for the MQTT broker "
                     "and go out first\n", dbPath.c_str(), mqttQueue->leftAtOpen());
    }
  }

  // Started here, in the process that polls (the supervisor forked before).
  std::unique_ptr<BridgeOutput> bridgeOutput;
  if (bridges) {
    bridgeOutput = std::make_unique<BridgeOutput>(bridgeSettings);
    std::string why;
    if (!bridgeOutput->Start(&why)) {
      std::fprintf(stderr, "pavrino-monitor: %s\n", why.c_str());
      if (panel) panel->Stop();
      CloseAll(opened);
      SayStatus(statusFd, 1);
      return 1;
    }
    monitor.AddOutput(bridgeOutput.get());
    if (options.ncid) {
      const std::string shown = AddressHost(options.ncidHost);
      if (!ResolvesToLoopbackOnly(options.ncidHost, nullptr))
        std::fprintf(stderr, "pavrino-monitor: warning: the caller-ID feed has no login; anyone who reaches "
                     "%s:%d sees every caller\n", shown.c_str(), bridgeOutput->feedPort());
      std::fprintf(stderr, "caller-ID feed: %s:%d\n", shown.c_str(), bridgeOutput->feedPort());
    }
  }

  // The call log last: no call is logged by a monitor that did not start.
  std::unique_ptr<pavrino::calllog::CallLog> callLog;
  std::unique_ptr<CallLogOutput> callLogOutput;
  std::unique_ptr<Retention> retention;
  if (!options.noDb) {
    callLog = OpenCallLog(dbPath);
    if (callLog) {
      if (panel) panel->SetCallLog(dbPath, [log = callLog.get()] { return log->EndsWaiting(); });
      callLogOutput = std::make_unique<CallLogOutput>(callLog.get(), settings, options.recordDir);
      monitor.AddOutput(callLogOutput.get());
      if (options.keepDays || options.maxDiskBytes)
        retention = std::make_unique<Retention>(dbPath, options.recordDir, options.keepDays, options.maxDiskBytes);
      callLogOutput->SetRetention(retention.get());
    } else if (options.keepDays || options.maxDiskBytes) {
      std::fprintf(stderr, "pavrino-monitor: without the call log nothing is removed by --keep-days or --max-disk\n");
    }
  }
  // Writes what the log still holds before the monitor says it is done.
  const auto closeCallLog = [&] {
    if (panel && callLog) panel->SetCallLog(dbPath);  // asks the log no more
    if (callLogOutput) callLogOutput->SetRetention(nullptr);
    retention.reset();
    callLog.reset();
  };

  StdoutWriter out;
  std::vector<DeviceReader*> pageReaders;
  for (auto& r : readers) pageReaders.push_back(r.get());
  PollLoop loop(PollSettings{options.polls, options.intervalMs}, opened, pageReaders, &monitor, &text, &out);
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  std::atomic<bool> pollDone{false};
  std::thread poll([&] {
    loop.Run();
    std::lock_guard<std::mutex> lock(doneMutex);
    pollDone = true;
    doneSignal.notify_all();
  });

  pavrino::service::NotifyReady("monitoring " + std::to_string(opened.size()) +
                                (opened.size() == 1 ? " device" : " devices"));
  auto lastWatchdog = std::chrono::steady_clock::now();
  std::vector<bool> warned(opened.size(), false);
  while (!pollDone) {
    if (watchdogUs > 0 && std::chrono::steady_clock::now() - lastWatchdog >= std::chrono::microseconds(watchdogUs)) {
      lastWatchdog = std::chrono::steady_clock::now();
      pavrino::service::NotifyWatchdog();
    }
    const timespec tick{0, 100 * 1000 * 1000};
    const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGHUP) {
      if (settingsPath.empty()) {
        std::fprintf(stderr, "pavrino-monitor: SIGHUP: there is no settings file to read again\n");
      } else if (!pavrino::config::ReloadLabelsAndPhoneBook(settingsPath, &settings, &problem)) {
        std::fprintf(stderr, "pavrino-monitor: SIGHUP: %s; the labels and the phone book stay as they were\n",
                     problem.c_str());
      } else {
        if (callLogOutput) callLogOutput->Replace(settings);
        std::fprintf(stderr, "pavrino-monitor: SIGHUP: the labels and the phone book are read again from %s\n",
                     settingsPath.c_str());
      }
      continue;
    }
    if (sig > 0) break;
    if (options.duration >= 0 && loop.Wall() >= options.duration) break;
    const long long now = static_cast<long long>(loop.Wall() * 1000.0);
    for (std::size_t i = 0; i < opened.size(); ++i) {
      if (now - loop.lastRecordsMs(i) < kStallSeconds * 1000LL) {
        warned[i] = false;
      } else if (!warned[i]) {
        warned[i] = true;
        std::fprintf(stderr, "pavrino-monitor: no records from %s for %d s\n", options.paths[i].c_str(), kStallSeconds);
      }
    }
  }
  pavrino::service::NotifyStopping();
  loop.Stop();
  {
    std::unique_lock<std::mutex> lock(doneMutex);
    doneSignal.wait_for(lock, std::chrono::milliseconds(kStopGraceMs), [&] { return pollDone.load(); });
  }
  if (!pollDone) {
    // A write to standard output that does not return: end the calls without
    // it and leave the process; the thread is still inside it, so nothing is
    // closed.
    loop.Abandon(std::chrono::milliseconds(kLastWriteMs));
    if (panel) panel->Stop();
    if (callLog) callLog->Flush();  // the calls just ended; the log's thread never writes to standard output
    if (mqttQueue) mqttQueue->Close();  // the calls just ended, kept for the next start
    const int status = loop.status();
    std::fflush(stderr);
    SayStatus(statusFd, status);
    std::_Exit(status);
  }
  poll.join();
  if (bridgeOutput) bridgeOutput->Stop(kBridgeFlushSeconds);
  if (mqttQueue) mqttQueue->Close();  // what the broker has not acknowledged stays for the next start
  if (panel) panel->Stop();
  closeCallLog();
  const int status = loop.status();
  SayStatus(statusFd, status);
  return status;
}
