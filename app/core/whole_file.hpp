// Owner-only files written whole: a temporary file beside the target, synced, then renamed over
// it, so a reader sees the old content or the new one and never a part. Every small state file
// and the credential file are written through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/errors.hpp"

namespace core {

// A file the seller takes away could not be written for want of room (the disk or the quota is
// full, or the file grew beyond what the file system takes); nothing of it was left behind.
inline constexpr std::string_view DISK_FULL =
    "ディスクの空きが足りないため書き出せませんでした（何も書いていません）。空きを作ってから、もう一度お試しください";
class DiskFull : public UserError {
 public:
  DiskFull() : UserError(std::string(DISK_FULL)) {}
};
// Whether a failed write's error number means there was no room for it.
bool no_room(int err);

// A refused rename is tried this often, this far apart.
inline constexpr int REPLACE_TRIES = 10;
inline constexpr std::chrono::milliseconds REPLACE_PAUSE{100};

// Writes `bytes` as the whole new content of `target`: a temporary file beside it (mode 0600,
// named "<name>.<pid>.<8 hex>.tmp"), flushed and synced, then renamed over `target`, a refused
// rename retried (REPLACE_TRIES, REPLACE_PAUSE). On any failure the temporary file is removed and
// `target` is unchanged.
void write_whole_file(const std::filesystem::path& target, std::span<const uint8_t> bytes);
// Opens `path` as ::open does with `flags`, never through a symbolic link (O_NOFOLLOW) and never
// inherited by a child; a file it creates is the owner's only (0600). -1 with errno set on failure.
int open_no_follow(const std::filesystem::path& path, int flags);
// Writes `text` straight over `path` (created 0600 when missing, truncated otherwise), never
// through a symbolic link, and leaves it the owner's only. Throws std::system_error.
void write_file_no_follow(const std::filesystem::path& path, std::string_view text);

// Files the seller takes away (journal files, the cost sheet, the support report): each is
// written whole under a temporary name in a folder of the owner's only and then renamed into
// place, so that a kill never leaves a cut file under a final name and a symbolic link placed at
// the name is replaced, never followed.
//
// `dir` created when missing and made the owner's only (0700).
void make_private_folder(const std::filesystem::path& dir);
// A new empty file beside `near` (in its folder, hidden: ".<name>.<pid>.<8 hex>.tmp"), created
// here (never through a link, 0600) under a name no other writer uses; its path. The caller removes it unless it is placed.
// The folder's hidden temporaries older than STALE_TEMP_AGE (left by a killed write) go first.
std::filesystem::path new_temp_beside(const std::filesystem::path& near);
// Removes the hidden temporary files of new_temp_beside in `dir` last written before STALE_TEMP_AGE ago.
inline constexpr std::chrono::hours STALE_TEMP_AGE{24};
void remove_stale_temps(const std::filesystem::path& dir);
// Renames the finished file `tmp` to the first of `names` that takes it: a name held by a
// folder, or refused (on Windows, a file another program keeps open), passes to the next.
// The index of the name taken; absent when none did (`tmp` is then removed). Other failures
// remove `tmp` and throw std::system_error.
std::optional<std::size_t> place_file(const std::filesystem::path& tmp, const std::vector<std::filesystem::path>& names);
// `bytes` written and synced into a new temporary file beside names[0], then placed as above.
std::optional<std::size_t> place_bytes(std::span<const uint8_t> bytes, const std::vector<std::filesystem::path>& names);

// Removes temporary files of write_whole_file for `target` that an ended writer left behind (a
// kill between creating and renaming them). Call only while holding the lock of `target`.
void remove_leftover_temps(const std::filesystem::path& target);
// Renames `from` to `to`, retrying a permission refusal (REPLACE_TRIES, REPLACE_PAUSE).
void rename_with_retries(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces the rename used by write_whole_file and set_aside_unreadable (nullptr restores
// std::filesystem::rename); tests only.
using RenameFn = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;
void set_rename_for_tests(RenameFn fn);
// Replaces the fsync of write_whole_file's temporary file (answers 0 or -1 with errno set;
// nullptr restores fsync); tests only.
using SyncFn = std::function<int(int fd)>;
void set_sync_for_tests(SyncFn fn);

}  // namespace core
