// Where the bridges say what went wrong or right with a broker, a receiver
// or a client: one line each, without a line feed, never holding a secret.
// The monitor passes its own logger; by default the lines go to stderr. It
// is called from the bridges' own threads as well as the caller's.
#ifndef PAVRINO_TOOLS_BRIDGE_LOG_H
#define PAVRINO_TOOLS_BRIDGE_LOG_H

#include <functional>
#include <string>

namespace pavrino::bridges {

using BridgeLog = std::function<void(const std::string& line)>;

// "pavrino-monitor: LINE" on stderr, written whole.
void StderrLog(const std::string& line);

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_BRIDGE_LOG_H
