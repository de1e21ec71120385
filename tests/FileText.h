// A file's whole content as bytes, for tests that read back what a tool wrote
// (an empty text when the file cannot be read).
#ifndef PAVRINO_TESTS_FILE_TEXT_H
#define PAVRINO_TESTS_FILE_TEXT_H

#include <fstream>
#include <sstream>
#include <string>

namespace pavrino::testfiles {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pavrino::testfiles

#endif  // PAVRINO_TESTS_FILE_TEXT_H
