// The page of the application: its build stamp, the index page with that stamp, and the other
// files of the static folder.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace SQLite {
class Database;
}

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

// Amazon's image servers, whose pictures the page allows whatever the catalog holds: a page opened
// before the first catalog fetch shows the pictures that fetch brings.
inline constexpr std::array<std::string_view, 4> AMAZON_IMAGE_HOSTS = {
    "m.media-amazon.com", "images-fe.ssl-images-amazon.com", "images-na.ssl-images-amazon.com",
    "images-eu.ssl-images-amazon.com"};
// The domains of Amazon's image servers; a catalog picture on any other host is not allowed.
inline constexpr std::array<std::string_view, 3> AMAZON_IMAGE_DOMAINS = {"media-amazon.com", "ssl-images-amazon.com",
                                                                          "images-amazon.com"};

// Most picture hosts the policy names after AMAZON_IMAGE_HOSTS; a catalog naming more is cut there.
inline constexpr std::size_t IMAGE_HOSTS_MAX = 8;

// AMAZON_IMAGE_HOSTS, then the other hosts of the catalog's https pictures (catalog_item.image_url)
// under AMAZON_IMAGE_DOMAINS, lower-cased, sorted, each a plain host name (letters, digits, '-'
// and '.', an optional port); anything else is left out. A catalog that cannot be read adds none.
std::vector<std::string> image_hosts(SQLite::Database& con);

// PAGE_POLICY with the pictures of `hosts` allowed over https besides the page's own.
std::string page_policy(const std::vector<std::string>& hosts);

// Sets Content-Security-Policy (page_policy of `image_hosts`), X-Frame-Options,
// X-Content-Type-Options and Referrer-Policy on an answer of the page.
void page_headers(httplib::Response& res, const std::vector<std::string>& image_hosts = {});

// Answers `path` (a decoded request path) with a regular file inside `dir`, or 404 for anything
// else: folders, missing files, dot segments, links or escapes leading outside.
void answer_static(const std::filesystem::path& dir, const std::string& path, httplib::Response& res);

}  // namespace web
