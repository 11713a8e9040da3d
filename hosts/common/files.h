// Files the hosts write: why a write failed, and the directories they write
// into.
#pragma once

#include <string>

namespace hosts {

// Why a file cannot be written at `path`, in the words of the file system,
// for a writer that reports only that it could not: the directory it would
// go in is missing or not writable, or the name is a directory.
std::string write_failure_reason(const char* path);

// The directory `dir`, made when missing (its parent must exist). Answers
// "" when it is there, else why not.
std::string ensure_directory_exists(const char* dir);

}  // namespace hosts
