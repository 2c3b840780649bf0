// Folders and files that hold the user's own data (account ids, order history, debug lines) are
// made for the user alone: new folders 0700, new files 0600. Whatever exists already keeps its
// mode; nothing here changes the process's file-creation mask.
#pragma once

#include <filesystem>
#include <system_error>

namespace kelvix {

// Creates `dir` and every missing folder above it, each with mode 0700. An empty error when
// `dir` is a folder afterwards; "Not a directory" when it, or a folder on the way, is something
// else; otherwise the error of the mkdir that failed.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Creates `file` empty with mode 0600 when it does not exist yet, so that whoever opens it next
// finds it private. An existing file is left untouched; a failure is left for that open to report.
void create_private_file(const std::filesystem::path& file);

}  // namespace kelvix
