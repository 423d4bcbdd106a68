// The page of the application: its build stamp, the index page with that stamp, and the other
// files of the static folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <httplib.h>

namespace web {

// Largest modification time, in whole seconds, of app.js, app.css and index.html in `dir`
// (missing files skipped); "0" when none exists.
std::string build_of(const std::filesystem::path& dir);

// index.html of `dir`, read at every call, with "?v={build}" after href="app.css" and
// src="app.js" and a script setting window.BUILD before every "</body>". Throws when unreadable.
std::string index_page(const std::filesystem::path& dir, std::string_view build);

// Answers `path` (a decoded request path) with a regular file inside `dir`, or 404 for anything
// else: folders, missing files, dot segments, links or escapes leading outside.
void answer_static(const std::filesystem::path& dir, const std::string& path, httplib::Response& res);

}  // namespace web
