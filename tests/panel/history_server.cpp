// The panel's server alone on a call log, for the browser test of the
// history: fills the log with calls when asked (with a WAV recording, a FLAC
// one and one in two WAV parts), serves the panel on a free
// loopback port (its URL on standard error as "panel: URL") and runs until
// SIGTERM or SIGINT. With --held, one more call ends while another writer
// holds the log, and is held back until the page has asked for the history
// twice while it was (so the page must ask again by itself to see it).
//   panel_history_server DB RECORD_DIR PORT [--fill N | --held]   (PORT 0: any free one)
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sndfile.h>
#include <sqlite3.h>
#include <unistd.h>

#include "CallLog.h"
#include "Panel.h"

namespace {

volatile std::sig_atomic_t stop = 0;
void OnStop(int) { stop = 1; }

// 2026-12-25T08:00:00Z on: call i on line i % 16, a minute apart, from
// 55502<i as two digits>; every fourth missed, every fifth outgoing.
pavrino::calllog::LoggedCall Logged(int i) {
  namespace calls = pavrino::calls;
  using pavrino::tools::EventKind;
  calls::CallInput in;
  in.start = 1000;
  in.end = 1000 + 16000 * 6;
  in.wallStartMs = 1798185600000 + static_cast<std::int64_t>(i) * 60000;
  const std::string number = "55502" + std::string(i < 10 ? "0" : "") + std::to_string(i);
  if (i % 5 == 4) {
    in.events.push_back({2000, {EventKind::Tone, 0, 0, 200000, ""}});
    in.events.push_back({8000, {EventKind::Dtmf, 0, '5', 5, ""}});
    calls::AddVoice(&in, 40000, in.end);
  } else {
    in.events.push_back({2000, {EventKind::Ring, 0, 0, 17, ""}});
    in.events.push_back({5000, {EventKind::CallerId, 0, 0, 0,
                                "|T12250800|R" + number + "|N" + (i == 6 ? "O'HARA & <b>SONS</b>" : "CALLER " + std::to_string(i))}});
    if (i % 4 != 3) calls::AddVoice(&in, 30000, in.end);
  }
  pavrino::calllog::LoggedCall c;
  c.device = (i % 16) / 8;
  c.channel = i % 8;
  c.devicePath = "/dev/sdb";
  c.label = i % 16 == 1 ? "Front desk" : "";
  c.record = calls::ModelCall(in);
  c.events = in.events;
  c.status = pavrino::calllog::CallStatus::Ended;
  if (i == 2) c.recording = "call-2.wav";
  if (i == 1) c.recording = "call-1.wav";  // a long call: it goes on in call-1-part2.wav
  if (i == 0) c.recording = "call-0.flac";
  return c;
}

// 440 Hz for `n` samples, as the monitor records: 16 kHz, 8-bit, mono.
std::uint8_t Tone(std::uint32_t i) { return static_cast<std::uint8_t>(128 + ((i * 440 / 16000) % 2 ? 40 : -40)); }

// Half a second (or `n` samples) of the tone in a WAV file.
void WriteWav(const std::string& path, std::uint32_t n = 8000) {
  std::string d = "RIFF";
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) d += static_cast<char>(v >> (8 * i)); };
  auto u16 = [&](std::uint16_t v) { d += static_cast<char>(v), d += static_cast<char>(v >> 8); };
  u32(36 + n);
  d += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(16000), u32(16000), u16(1), u16(8);
  d += "data";
  u32(n);
  for (std::uint32_t i = 0; i < n; ++i) d += static_cast<char>(Tone(i));
  std::ofstream(path, std::ios::binary) << d;
}

// Half a second of the tone in a FLAC file, through libsndfile as the monitor writes one.
bool WriteFlac(const std::string& path) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  short samples[8000];
  for (std::uint32_t i = 0; i < 8000; ++i) samples[i] = static_cast<short>((Tone(i) - 128) * 256);
  const bool ok = sf_write_short(f, samples, 8000) == 8000;
  return sf_close(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool held = argc == 5 && std::strcmp(argv[4], "--held") == 0;
  if (argc != 4 && !held && !(argc == 6 && std::strcmp(argv[4], "--fill") == 0)) {
    std::fprintf(stderr, "usage: panel_history_server DB RECORD_DIR PORT [--fill N | --held]\n");
    return 2;
  }
  const std::string db = argv[1], recordDir = argv[2];
  std::unique_ptr<pavrino::calllog::CallLog> heldLog;
  sqlite3* other = nullptr;
  int askedWhileHeld = 0;
  if (held) {
    std::string why;
    heldLog = pavrino::calllog::CallLog::Open(db, {}, &why);
    if (!heldLog || sqlite3_open(db.c_str(), &other) != SQLITE_OK ||
        sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "panel_history_server: cannot hold %s: %s\n", db.c_str(), heldLog ? sqlite3_errmsg(other) : why.c_str());
      return 1;
    }
    auto c = Logged(60);
    c.id = heldLog->Begin(c);
    heldLog->End(c);
    heldLog->Flush();  // tried once, and held back
  }
  if (argc == 6) {
    std::string why;
    auto log = pavrino::calllog::CallLog::Open(db, {}, &why);
    if (!log) {
      std::fprintf(stderr, "panel_history_server: %s\n", why.c_str());
      return 1;
    }
    for (int i = 0, n = std::atoi(argv[5]); i < n; ++i) {
      auto c = Logged(i);
      c.id = log->Begin(c);
      log->End(c);
    }
    WriteWav(recordDir + "/call-2.wav");
    WriteWav(recordDir + "/call-1.wav", 4000);
    WriteWav(recordDir + "/call-1-part2.wav", 6000);
    if (!WriteFlac(recordDir + "/call-0.flac")) {
      std::fprintf(stderr, "panel_history_server: cannot write %s/call-0.flac: %s\n", recordDir.c_str(), sf_strerror(nullptr));
      return 1;
    }
  }
  std::signal(SIGTERM, OnStop);
  std::signal(SIGINT, OnStop);
  pavrino::monitor::Panel panel;
  panel.SetSetup("{\"devices\":[{\"device\":0,\"path\":\"/dev/sdb\"}],\"recording\":true,\"call_gap\":8}");
  if (held) {
    panel.SetCallLog(db, [&] {
      const bool waiting = heldLog->EndsWaiting();
      if (waiting && ++askedWhileHeld == 2) {
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
      }
      return waiting;
    });
  } else {
    panel.SetCallLog(db);
  }
  std::string why;
  if (!panel.Start("127.0.0.1", std::atoi(argv[3]), recordDir, &why)) {
    std::fprintf(stderr, "panel_history_server: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(stderr, "panel: http://127.0.0.1:%d/\n", panel.port());
  while (!stop) pause();
  return 0;
}
