/*
 * Overlays environment variables and config-file values onto a flag set, and writes single YAML
 * scalar keys back into a config file. A write-back holds one process-wide mutex while it resolves
 * links to the regular file they end at, reads and parses that file's text with yaml-cpp, gets an
 * edited copy from setOrAppendScalarKey, and replaces the file through atomicWriteFile.
 * atomicWriteFile writes a sibling PATH.tmp, fsyncs it, renames it over the target and then fsyncs
 * the folder. Errors name the path they concern, and the system message becomes their cause.
 */
#include "pkg/tessavox/config/config_common.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "pkg/tessavox/config/config_load.h"
#include "pkg/tessavox/config/yaml_line_editor.h"

namespace tessavox::config {
namespace {

// A function-local static, built on first use. writeScalarKey holds it from resolving the target
// to the end of the rename, so two threads never interleave their read-edit-write steps and lose a
// key. It orders writes within this process only.
std::mutex& writeBackMutex() {
  static std::mutex mu;
  return mu;
}

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

// The message reads "read PATH: WHY", as in "read /x/dir.yaml: Is a directory", which the tests
// match exactly.
base::Error readFailure(const std::string& path, const std::string& why) {
  return base::Error::Wrap(fmt::format("read {}", path), base::Error(why));
}

// Names the type of a file that the write-back refuses, for its one-line error. Regular files,
// directories and links are handled before this is reached, so any other type falls to "special
// file".
const char* fileTypeName(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::block:
      return "block device";
    case std::filesystem::file_type::character:
      return "character device";
    case std::filesystem::file_type::fifo:
      return "FIFO";
    case std::filesystem::file_type::socket:
      return "socket";
    default:
      return "special file";
  }
}

// A temporary file that failed: gone, so that no half-written copy is left.
base::Error tempFailure(int fd, const std::string& tmp, const char* op, int err) {
  // The close-failure path passes -1 because its descriptor is already closed. The caller reads
  // errno into `err` before this close and unlink can change it.
  if (fd >= 0) ::close(fd);
  ::unlink(tmp.c_str());
  return base::Error::Wrap("write temp",
                           base::Error(fmt::format("{} {}: {}", op, tmp, std::strerror(err))));
}

// The file that a write-back replaces.
struct WriteTarget {
  // The last path in the link chain, which is not normalised, e.g. "etc/../srv/shared.yaml".
  std::string path;
  // Set only when at least one link was followed. When it is empty, the replacement keeps the 0600
  // given by atomicWriteFile's open.
  std::optional<std::filesystem::perms> keepPerms;
};

// Follows the links of `path` to the file they end at, so that the write-back
// changes that file and the links stay. Only a regular file, or none, can be
// replaced: a device or a FIFO would become a plain file, and reading one may
// never end.
base::Result<WriteTarget> resolveWriteTarget(const std::string& path) {
  std::filesystem::path at = path;
  // `hops` counts the links already followed; the loop ends only by returning.
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(at, ec);
    // Checked before `ec`, so a missing path counts as a new file whatever `ec` holds. At hop 0
    // this is a missing config; after a link it is a dangling link, whose target is then created.
    if (status.type() == std::filesystem::file_type::not_found) return WriteTarget{at.string(), {}};
    if (ec) return base::Fail(readFailure(path, std::strerror(ec.value())));
    switch (status.type()) {
      case std::filesystem::file_type::symlink: {
        // When the 41st link is met, the lookup stops with ELOOP, "Too many levels of symbolic
        // links". A link that points to itself reaches this after 40 turns.
        if (hops == kMaxLinkHops) return base::Fail(readFailure(path, std::strerror(ELOOP)));
        const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec) return base::Fail(readFailure(path, std::strerror(ec.value())));
        // Relative link text is resolved against the link's own folder, not the working directory.
        // For example, etc/player.yaml -> ../srv/shared.yaml gives etc/../srv/shared.yaml.
        at = next.is_absolute() ? next : at.parent_path() / next;
        continue;
      }
      case std::filesystem::file_type::regular:
        // Whoever linked the file there may share it with other readers.
        if (hops > 0) return WriteTarget{at.string(), status.permissions()};
        // A file named directly keeps no permissions, so replacing a 0644 file leaves it at 0600.
        return WriteTarget{at.string(), {}};
      case std::filesystem::file_type::directory:
        // A directory gives "Is a directory".
        return base::Fail(readFailure(path, std::strerror(EISDIR)));
      default: {
        // No read is attempted on these, so a FIFO never blocks. The error names the final path
        // only when links were followed, e.g. "read LINK: /t/fifo.yaml is a FIFO, not a regular
        // file".
        const std::string what = fileTypeName(status.type());
        return base::Fail(readFailure(
            path, hops == 0 ? fmt::format("a {}, not a regular file", what)
                            : fmt::format("{} is a {}, not a regular file", at.string(), what)));
      }
    }
  }
}

}  // namespace

base::Status ApplyEnvAndFile(base::FlagSet& flags, const std::set<std::string>& skip,
                             std::string_view prefix,
                             const std::map<std::string, std::string>& fileValues) {
  // The names are gathered first, so that Set never runs inside the VisitAll callback.
  std::vector<std::string> names;
  flags.VisitAll([&](const base::Flag& f) { names.push_back(f.Name()); });
  for (const std::string& name : names) {
    if (skip.contains(name)) continue;
    std::string key = name;
    // For example, "buffer-ms" becomes the file key "buffer_ms", and with the prefix
    // "TESSAVOX_PLAYER_" the variable "TESSAVOX_PLAYER_BUFFER_MS".
    std::ranges::replace(key, '-', '_');
    std::string variable(prefix);
    for (const char c : key) {
      // The char goes through unsigned char, because toupper is undefined for negative values
      // other than EOF.
      variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // A variable that is present but empty still counts. Its empty text goes to Set, and the file
    // value is not consulted.
    if (const char* env = std::getenv(variable.c_str()); env != nullptr) {
      if (const base::Status st = flags.Set(name, env); !st) {
        // The flag set's error stays attached as the cause; the message adds which variable fed
        // which option.
        return base::Fail(base::Error(
            fmt::format("env {} -> -{}: {}", variable, name, st.error().Message()), st.error()));
      }
      continue;
    }
    // The file is looked up by the underscore key, not by the dashed option name.
    if (const auto it = fileValues.find(key); it != fileValues.end()) {
      if (const base::Status st = flags.Set(name, it->second); !st) {
        return base::Fail(base::Error(
            fmt::format("config {} -> -{}: {}", key, name, st.error().Message()), st.error()));
      }
    }
  }
  return {};
}

base::Status atomicWriteFile(const std::string& path, std::string_view bytes,
                             std::optional<std::filesystem::perms> perms) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    // Each missing parent in turn, so that every one gets mode 0700.
    std::filesystem::path partial;
    // Every component is tried, from the first: for "/a/b" that is "/", "/a" and "/a/b". EEXIST is
    // ignored, so folders that already exist keep their mode. A file in the middle, as in
    // "file/sub", fails here with ENOTDIR.
    for (const auto& part : dir) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Fail(
            fmt::format("mkdir {}", dir.string()),
            base::Error(fmt::format("mkdir {}: {}", partial.string(), std::strerror(errno))));
      }
    }
    struct stat st {};
    // mkdir also reports EEXIST when the last component is a regular file, so only this stat shows
    // that it is not a directory.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(fmt::format("mkdir {}", dir.string()),
                        base::Error(fmt::format("mkdir {}: not a directory", dir.string())));
    }
  }
  // The temporary name is fixed. A leftover file there is truncated and reused, and a directory
  // there makes the open fail.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail("write temp",
                      base::Error(fmt::format("open {}: {}", tmp, std::strerror(errno))));
  }
  // fchmod sets the exact bits, untouched by the umask, so a followed link's target keeps, say,
  // 0644.
  if (perms && ::fchmod(fd, static_cast<mode_t>(*perms)) != 0) {
    return base::Fail(tempFailure(fd, tmp, "chmod", errno));
  }
  std::string_view rest = bytes;
  // Loops over short writes and retries on EINTR until every byte is written.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(tempFailure(fd, tmp, "write", errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The bytes must be on disk before the rename makes them the file: a board
  // that loses power right after must find the old file or the new one.
  if (::fsync(fd) != 0) return base::Fail(tempFailure(fd, tmp, "fsync", errno));
  // Passes -1 because the descriptor is gone whether close failed or not.
  if (::close(fd) != 0) return base::Fail(tempFailure(-1, tmp, "close", errno));
  // rename replaces `path` itself, a link included. That is why writeScalarKey passes the resolved
  // target. The rename also fails over a non-empty directory; then the temporary file is removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail("rename",
                      base::Error(fmt::format("rename {} {}: {}", tmp, path, std::strerror(err))));
  }
  // And the rename itself, which lives in the folder.
  const std::string folder = dir.empty() ? std::string(".") : dir.string();
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By this point the rename has already happened. A "sync folder" error therefore comes back with
  // the new contents in place.
  if (dirFd < 0 || ::fsync(dirFd) != 0) {
    const int err = errno;
    if (dirFd >= 0) ::close(dirFd);
    return base::Fail("sync folder",
                      base::Error(fmt::format("fsync {}: {}", folder, std::strerror(err))));
  }
  ::close(dirFd);
  return {};
}

base::Status writeScalarKey(const std::string& path, std::string_view key, std::string_view value,
                            std::string_view tag) {
  // Held across resolve, read, parse, edit and write, so no other write-back of this process runs
  // in between.
  std::lock_guard lock(writeBackMutex());
  const base::Result<WriteTarget> target = resolveWriteTarget(path);
  if (!target) return base::Fail(target.error());
  std::string old;
  // A missing file leaves `old` empty, and the edit starts from empty text. Any other read error
  // stops the write-back before anything is written.
  if (const int err = readWholeFile(target->path, &old); err != 0 && err != ENOENT) {
    return base::Fail(readFailure(path, std::strerror(err)));
  }
  try {
    // The parse only rejects broken YAML; its result is dropped, and the edit works on the raw
    // text, keeping comments and layout.
    YAML::Load(old);
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("parse existing config {}", path), base::Error(e.what()));
  }
  const base::Result<ScalarKeyEdit> edit = setOrAppendScalarKey(old, key, value, tag);
  // An edit that setOrAppendScalarKey cannot make is reported as "marshal config: ...", and the
  // file stays untouched.
  if (!edit) return base::Fail("marshal config", edit.error());
  // Writes to the resolved file, so links stay links. Permissions are kept only when a link was
  // followed.
  return atomicWriteFile(target->path, edit->text, target->keepPerms);
}

base::Status WriteStringKey(const std::string& path, std::string_view key, std::string_view value) {
  return writeScalarKey(path, key, value, kYAMLStrTag);
}

base::Status WriteIntKey(const std::string& path, std::string_view key, int32_t value) {
  // The integer is written in decimal, e.g. 40 as "40" and -5 as "-5", under the int tag.
  return writeScalarKey(path, key, std::to_string(value), kYAMLIntTag);
}

}  // namespace tessavox::config
