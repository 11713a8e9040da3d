/*
 * Finds out after a failed write what stood in its way, by probing the path with stat and access,
 * and makes single directories.
 */
#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hosts {

std::string write_failure_reason(const char* path) {
    struct stat info {};
    if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return "is a directory";
    const std::string text(path);
    const size_t slash = text.find_last_of('/');
    // "a.png" gives ".", "/a.png" gives "/" and "out/a.png" gives "out".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    if (stat(dir.c_str(), &info) != 0) return std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return "not a directory";
    if (access(dir.c_str(), W_OK) != 0) return std::strerror(errno);
    // A missing file is fine here, since its directory is writable; an existing one needs write
    // permission itself.
    if (access(path, F_OK) == 0 && access(path, W_OK) != 0) return std::strerror(errno);
    return "the write failed (is the disk full?)";
}

std::string ensure_directory_exists(const char* dir) {
    struct stat info {};
    if (stat(dir, &info) == 0) return S_ISDIR(info.st_mode) ? "" : "not a directory";
    if (mkdir(dir, 0777) == 0) return "";
    return std::strerror(errno);
}

}  // namespace hosts
