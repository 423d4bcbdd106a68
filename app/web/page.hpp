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

// The script that sets window.BUILD, served beside the page: the page runs no inline script.
inline constexpr std::string_view BUILD_SCRIPT = "build.js";

// index.html of `dir`, read at every call, with "?v={build}" after href="app.css" and
// src="app.js" and a script element loading BUILD_SCRIPT (which sets window.BUILD) before every
// "</body>". Throws when unreadable.
std::string index_page(const std::filesystem::path& dir, std::string_view build);

// The text of BUILD_SCRIPT: window.BUILD = "{build}".
std::string build_script(std::string_view build);

// The page's own policy: scripts, styles, images and calls from its own origin only, no inline
// script or style, no framing by any page; no sniffing, no referrer.
inline constexpr std::string_view PAGE_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Sets Content-Security-Policy (PAGE_POLICY), X-Frame-Options, X-Content-Type-Options and
// Referrer-Policy on an answer of the page.
void page_headers(httplib::Response& res);

// Answers `path` (a decoded request path) with a regular file inside `dir`, or 404 for anything
// else: folders, missing files, dot segments, links or escapes leading outside.
void answer_static(const std::filesystem::path& dir, const std::string& path, httplib::Response& res);

}  // namespace web
