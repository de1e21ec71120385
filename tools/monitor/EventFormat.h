// The monitor's output lines: for one event, one ring burst or one call, a
// line a person reads and one JSON object.
#ifndef PAVRINO_TOOLS_EVENT_FORMAT_H
#define PAVRINO_TOOLS_EVENT_FORMAT_H

#include <string>
#include <vector>

#include "Calls.h"
#include "ReportText.h"

namespace pavrino::monitor {

// printf into a string, for the short numbers and fields of an output line
// (up to 511 characters).
std::string Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "  0.123s  dev0 ch 2  DTMF 5  held 7 windows (108 ms)"; no line feed.
std::string FormatHuman(double seconds, int device, const tools::Event& e);
// With the line time beside the wall time:
// "  0.123s  line   0.124s  dev0 ch 2  DTMF 5  held 7 windows (108 ms)".
std::string FormatHuman(double seconds, double lineSeconds, int device, const tools::Event& e);
// {"time":0.123,"device":0,"path":"/dev/sdb","channel":2,"kind":"dtmf",...}; no line feed.
std::string FormatJson(double seconds, int device, const std::string& path, const tools::Event& e);
// The same with "line_time" after "time".
std::string FormatJson(double seconds, double lineSeconds, int device, const std::string& path,
                       const tools::Event& e);
// The event's own members, from "channel" on, without braces.
std::string EventJson(const tools::Event& e);

// "dev0 ch 2  DTMF 5  held 7 windows (108 ms)": the event without times.
std::string DescribeEvent(int device, const tools::Event& e);
// A caller-ID text as shown: its error in words, or the text and its fields.
std::string DescribeCallerId(const std::string& text);
// "date 12-25 10:30  number 5550100  name CITY LIBRARY"
std::string DescribeFields(const std::vector<tools::CallerIdField>& fields);
// [{"tag":"T","key":"date","value":"12251030"},...]
std::string FieldsJson(const std::vector<tools::CallerIdField>& fields);

// Where a call was heard and what became of it, beside the call itself.
struct CallPlace {
  int device = 0;
  std::string path;
  int channel = 0;
  std::string wallStart;  // "2026-12-25T10:30:00.123Z"
  std::string recording;  // file name in the record folder; empty: none
  bool recordingIncomplete = false;  // the recording lacks part of the call (a write failed)
  std::vector<std::string> recordingParts;  // further files of a recording longer than one WAV holds
};

// "dev0 ch 0  RING burst  counts 17 to 50  0.78 s"
std::string DescribeBurst(int device, int channel, const RingBurst& burst);
// "dev0 ch 0  CALL  6.20 s  number 5550100  name CITY LIBRARY  date 12-25 10:30  digits 5551234  rings 2
// tones 0  recording dev0-ch0-....wav", then " and dev0-ch0-...-part2.wav" for each further part and
// "(incomplete)" after a recording that lacks part of the call
std::string DescribeCall(const CallPlace& place, const Call& call);
// {"time":..,"line_time":..,"device":..,"path":..,"channel":..,"kind":"call","start":..,"end":..,...};
// "recording_incomplete":true follows the recording's name when it lacks part of the call,
// "recording_parts":[...] when it went on in further files.
std::string CallJson(double seconds, const CallPlace& place, const Call& call);

using tools::IsUtf8;
using tools::JsonText;

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_EVENT_FORMAT_H
