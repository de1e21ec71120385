// Passwords and webhook secrets come from a file or from the environment,
// never from the command line, where every user of the machine can read them
// in the process list.
#ifndef PAVRINO_TOOLS_SECRET_H
#define PAVRINO_TOOLS_SECRET_H

#include <string>

namespace pavrino::bridges {

// The secret in FILE (one trailing line feed, or CR LF, removed) if FILE is
// not empty, else the value of the environment variable ENV_NAME if that is
// set and not empty. False with *error naming the file or the variable
// when neither gives a secret; an empty FILE and an unset variable is no
// error when OPTIONAL: *secret is then empty.
bool ReadSecret(const std::string& file, const char* envName, bool optional, std::string* secret,
                std::string* error);

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_SECRET_H
