#include "CentralView.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "CallLog.h"
#include "EventFormat.h"
#include "LineMonitor.h"
#include "Panel.h"

namespace pavrino::monitor {
namespace {

using bridges::HostMessage;
using tools::EventKind;
using tools::JsonString;

constexpr double kRingBurstGap = 0.5;  // line seconds between two ring counts of one burst, at most

}  // namespace

bool ParseWallTime(const std::string& text, std::int64_t* ms) {
  int y, mo, d, h, mi, s, milli;
  char z = 0;
  int used = 0;
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%n", &y, &mo, &d, &h, &mi, &s, &milli, &z, &used) != 8 ||
      z != 'Z' || used != 24 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970)
    return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  *ms = static_cast<std::int64_t>(timegm(&tm)) * 1000 + milli;
  return true;
}

CentralView::CentralView(Panel* panel, calllog::CallLog* log, std::function<void(const std::string&)> say)
    : panel_(panel), log_(log), say_(std::move(say)) {}

void CentralView::Setup() {
  // No devices of its own, no recordings; the hosts' lines come with their states.
  if (panel_) panel_->SetSetup("{\"devices\":[],\"central\":true,\"recording\":false}");
}

double CentralView::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

std::size_t CentralView::lineCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

std::uint64_t CentralView::duplicateCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return duplicates_;
}

CentralView::RemoteLine* CentralView::LineOf(const HostMessage& m) {
  const auto key = std::make_tuple(m.host, m.device, m.channel);
  auto it = lines_.find(key);
  if (it != lines_.end()) return &it->second;
  if (lines_.size() >= kCentralLines) {
    if (!saidFull_) {
      saidFull_ = true;
      say_("the panel shows " + std::to_string(kCentralLines) + " lines; " + m.host + " dev" +
           std::to_string(m.device) + " ch " + std::to_string(m.channel) +
           " and any further lines are not shown (their calls are still logged)");
    }
    return nullptr;
  }
  RemoteLine l;
  l.index = static_cast<int>(lines_.size());
  l.host = m.host;
  l.device = m.device;
  l.channel = m.channel;
  return &lines_.emplace(key, std::move(l)).first->second;
}

std::string CentralView::LineJson(const RemoteLine& l) const {
  auto h = hosts_.find(l.host);
  const bool online = h != hosts_.end() && h->second.online;
  const bool in = online && l.state != "idle";
  std::string date;
  for (const auto& f : l.fields)
    if (f.tag == 'T') date = f.data;
  std::string o = "{\"line\":" + std::to_string(l.index) + ",\"host\":" + JsonText(l.host) +
                  ",\"online\":" + (online ? "true" : "false") + ",\"device\":" + std::to_string(l.device) +
                  ",\"path\":" + JsonText(l.path) + ",\"channel\":" + std::to_string(l.channel) + ",\"state\":\"" +
                  (!online ? "offline" : l.state == "ringing" ? "ringing" : in ? "call" : "idle") +
                  "\",\"in_call\":" + (in ? "true" : "false");
  if (in)
    o += ",\"call_start\":" + Formatted("%.3f", l.callStart < 0 ? 0.0 : l.callStart) + ",\"call_wall_start\":" +
         JsonString(l.since) + ",\"fields\":" + FieldsJson(l.fields) + ",\"number\":" + JsonString(l.number) +
         ",\"name\":" + JsonString(l.name) + ",\"date\":" + JsonString(date) + ",\"digits\":" + JsonString(l.digits) +
         ",\"rings\":" + std::to_string(l.rings) + ",\"ring_count\":" + std::to_string(l.ringCount) +
         (l.callerIdError.empty() ? "" : ",\"callerid_error\":" + JsonString(l.callerIdError));
  if (l.lastEvent >= 0)
    o += ",\"last_event\":" + Formatted("%.3f", l.lastEvent) + ",\"last_event_wall\":" + JsonString(l.lastEventWall);
  return o + "}";
}

void CentralView::Show(const RemoteLine& l) {
  if (panel_) panel_->Line(l.index, LineJson(l));
}

void CentralView::Take(const HostMessage& m) {
  std::vector<std::string> said;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hosts_.size() < kCentralHosts || hosts_.count(m.host)) {
      Apply(m, hosts_[m.host], &said);
    } else if (!saidHosts_) {
      saidHosts_ = true;
      said.push_back("more than " + std::to_string(kCentralHosts) + " hosts publish under the prefix; " +
                     tools::PrintableText(m.host) + " and any further ones are not taken");
    }
  }
  Say(said);
}

void CentralView::Apply(const HostMessage& m, Host& host, std::vector<std::string>* said) {
  switch (m.kind) {
    case HostMessage::Kind::Status: {
      const bool was = host.known && host.online;
      if (host.known && was == m.online) break;
      host.known = true;
      host.online = m.online;
      said->push_back("host " + tools::PrintableText(m.host) + " is " + (m.online ? "online" : "offline"));
      for (auto& [key, l] : lines_)
        if (l.host == m.host) Show(l);
      break;
    }
    case HostMessage::Kind::State: {
      // A line's retained state also tells of a host whose status has not come yet.
      if (!host.known) host.online = true;
      RemoteLine* l = LineOf(m);
      if (!l) break;
      const bool wasIn = l->state != "idle";
      l->state = m.state.state;
      l->number = m.state.number;
      l->name = m.state.name;
      if (l->state == "idle") {
        l->callStart = -1;
        l->fields.clear();
        l->callerIdError.clear();
        l->digits.clear();
        l->rings = 0;
        l->ringCount = 0;
        l->since = m.state.since;
      } else if (!wasIn) {
        l->since = m.state.since;
        if (l->callStart < 0) l->callStart = l->lastEvent < 0 ? 0 : l->lastEvent;
      }
      Show(*l);
      break;
    }
    case HostMessage::Kind::Event: {
      RemoteLine* l = LineOf(m);
      if (!l) break;
      const bridges::RemoteEvent& e = m.event;
      l->path = e.path;
      l->lastEvent = e.lineTime;
      l->lastEventWall = WallTime(std::chrono::system_clock::now(), false);
      if (l->callStart < 0) l->callStart = e.lineTime;
      switch (e.event.kind) {
        case EventKind::Ring:
          if (l->lastRing < 0 || e.lineTime - l->lastRing > kRingBurstGap || e.event.value <= l->ringCount) ++l->rings;
          l->lastRing = e.lineTime;
          l->ringCount = e.event.value;
          break;
        case EventKind::Dtmf:
          if (l->digits.size() < 256) l->digits += e.event.digit;
          break;
        case EventKind::CallerId: {
          const auto fields = tools::CallerIdFields(e.event.text);
          if (!fields.empty()) l->fields = fields;
          else l->callerIdError = tools::CallerIdError(e.event.text);
          break;
        }
        case EventKind::Tone:
        case EventKind::Unparsed: break;
      }
      if (panel_) {
        std::string json = FormatJson(Seconds(), e.lineTime, m.device, e.path, e.event);
        json.insert(json.size() - 1, ",\"line\":" + std::to_string(l->index) + ",\"host\":" + JsonText(m.host));
        panel_->Event(json);
      }
      Show(*l);
      break;
    }
    case HostMessage::Kind::Call: {
      const bridges::RemoteCall& c = m.call;
      if (host.callIds.count(c.callId)) {
        ++duplicates_;
        break;
      }
      host.callIds.insert(c.callId);
      host.callOrder.push_back(c.callId);
      if (host.callOrder.size() > kRememberedCallIds) {
        host.callIds.erase(host.callOrder.front());
        host.callOrder.pop_front();
      }
      RemoteLine* l = LineOf(m);
      const double start = tools::LineSeconds(c.start), end = tools::LineSeconds(c.end);
      if (panel_ && l) {
        std::string o = "{\"time\":" + Formatted("%.3f", Seconds()) + ",\"line_time\":" + Formatted("%.4f", start) +
                        ",\"device\":" + std::to_string(m.device) + ",\"path\":" + JsonText(c.path) +
                        ",\"channel\":" + std::to_string(m.channel) + ",\"kind\":\"call\",\"start\":" +
                        Formatted("%.4f", start) + ",\"end\":" + Formatted("%.4f", end) + ",\"length\":" +
                        Formatted("%.4f", end - start) + ",\"wall_start\":" + JsonString(c.wallStart) +
                        ",\"fields\":" + FieldsJson(c.fields);
        if (!c.callerIdError.empty()) o += ",\"callerid_error\":" + JsonString(c.callerIdError);
        o += ",\"digits\":" + JsonString(c.digits) + ",\"rings\":" + std::to_string(c.rings) +
             ",\"tones\":" + std::to_string(c.tones) + ",\"events\":" + std::to_string(c.events) +
             ",\"direction\":" + JsonString(c.direction) + ",\"outcome\":" + JsonString(c.outcome) +
             ",\"ring_s\":" + Formatted("%.3f", static_cast<double>(c.ringMs) / 1000) +
             ",\"talk_s\":" + Formatted("%.3f", static_cast<double>(c.talkMs) / 1000) + ",\"recording\":null,\"line\":" + std::to_string(l->index) + ",\"host\":" + JsonText(m.host) + "}";
        panel_->Call(o, "");
      }
      if (log_) {
        calllog::LoggedCall lc;
        lc.device = m.device;
        lc.channel = m.channel;
        lc.devicePath = c.path;
        lc.host = m.host;
        lc.remoteId = c.callId;
        calls::CallRecord& r = lc.record;
        r.start = c.start;
        r.end = c.end;
        const std::int64_t lengthMs = calls::SamplesToMs(c.end - c.start);
        if (!ParseWallTime(c.wallStart, &r.wallStartMs))
          r.wallStartMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() - lengthMs;
        r.wallEndMs = r.wallStartMs + lengthMs;
        // Names the subscription has checked; a call without them stays unknown.
        calls::DirectionFromName(c.direction, &r.direction);
        calls::OutcomeFromName(c.outcome, &r.outcome);
        r.ringMs = c.ringMs;
        r.answerMs = c.answerMs;
        r.talkMs = c.talkMs;
        r.farEndHeard = r.direction == calls::Direction::Outgoing && r.outcome == calls::Outcome::Answered;
        r.digits = c.digits;
        r.rings = c.rings;
        r.tones = c.tones;
        r.events = c.events;
        for (const auto& f : c.fields) {
          r.callerIdText += std::string("|") + f.tag + f.data;
          if (f.tag == 'T') r.date = f.data;
          if (f.tag == 'R') r.number = calls::NumberOrAbsence(f.data);
          if (f.tag == 'N') r.name = calls::NumberOrAbsence(f.data);
        }
        if (!c.callerIdError.empty()) r.errors.push_back(c.callerIdError);
        calllog::LoggedCall begun = lc;
        lc.id = log_->Begin(std::move(begun));
        log_->End(std::move(lc));
      }
      break;
    }
  }
}

void CentralView::Say(const std::vector<std::string>& lines) {
  for (const std::string& s : lines) say_(s);
}

}  // namespace pavrino::monitor
