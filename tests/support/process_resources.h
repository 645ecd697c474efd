#pragma once

// What the test process holds right now, read from /proc: tests use it to
// show that a refused or released model leaves no descriptor or mapping.

#include <dirent.h>

#include <fstream>
#include <string>

namespace corvane::testing {

inline int open_descriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  return count;
}

inline bool is_mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvane::testing
