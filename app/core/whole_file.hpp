// Owner-only files written whole: a temporary file beside the target, synced, then renamed over
// it, so a reader sees the old content or the new one and never a part. Every small state file
// and the credential file are written through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace core {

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
