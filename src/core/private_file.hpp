// Writing files that hold credentials (token bundles, web sessions).
#pragma once

#include <string>
#include <string_view>

namespace cvg::disk {

// Replaces the file at `path` with `content` so that no reader ever sees a
// torn or empty file and no one but the owner can read it at any moment: the
// text goes to a new owner-only (0600) file beside it, is flushed to disk,
// and is renamed over the old file. A symbolic link at `path` is followed, so
// its target is replaced. Missing parent directories are created. Throws
// std::system_error when the file cannot be written.
void write_private_file(const std::string& path, std::string_view content);

}  // namespace cvg::disk
