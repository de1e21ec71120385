// Where the bridges say what went wrong or right with a broker, a receiver
// or a client: one line each, without a line feed, never holding a secret.
// The monitor passes its own logger; by default the lines go to stderr. It
// is called from the bridges' own threads as well as the caller's.
#ifndef PAVRINO_TOOLS_BRIDGE_LOG_H
#define PAVRINO_TOOLS_BRIDGE_LOG_H

#include <functional>
#include <string>

namespace pavrino::bridges {

// Info: a connection made or back; Warning: something not delivered now
// that may be later (a broker away, a retry); Error: a record lost.
enum class LogLevel { Info, Warning, Error };

using BridgeLog = std::function<void(LogLevel level, const std::string& line)>;

// "pavrino-monitor: LINE", "pavrino-monitor: warning: LINE" or
// "pavrino-monitor: error: LINE" on stderr, each written whole.
void StderrLog(LogLevel level, const std::string& line);

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_BRIDGE_LOG_H
