#include "file_identity.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace corvane::enhance {

namespace {

std::filesystem::path resolved(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) return std::filesystem::path(path).lexically_normal();
  auto canonical = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  const bool a_exists = ::stat(a.c_str(), &sa) == 0;
  const bool b_exists = ::stat(b.c_str(), &sb) == 0;
  if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // At least one of them is still to be written: two paths that lead to the
  // same place would be written twice, the second write replacing the first.
  return resolved(a) == resolved(b);
}

}  // namespace corvane::enhance
