#pragma once

#include <string>

namespace corvane::enhance {

// Whether two paths name the same file: for files that exist, the same device
// and inode (so "rec.wav", "./rec.wav", a symlink and a hard link to it all
// match); for a file still to be written, the same path once `.`, `..` and
// the symlinks of the folders that exist are resolved.
bool same_file(const std::string& a, const std::string& b);

}  // namespace corvane::enhance
