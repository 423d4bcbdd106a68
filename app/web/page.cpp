/*
 * Computes the page's build stamp, fills it into index.html and the stamp script, serves the
 * static folder and writes the headers that go with the answers. index_page and build_script both
 * take the stamp as an argument, so they have to be given the same one for the addresses and
 * window.BUILD to agree. Picture hosts flow from image_hosts through page_policy into
 * page_headers; answer_static passes no hosts, so its answers allow pictures from the page's own
 * origin alone. Nothing is cached between calls: files and catalog are read anew.
 */
#include "app/web/page.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/config.hpp"

namespace web {

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk. The error names the file without its folder.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + core::path_text(p.filename()));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the pattern, as
  // the one for "</body>" in index_page does, is not matched again and the loop ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string mime_of(const fs::path& p) {
  std::string ext = core::path_text(p.extension());
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> TYPES[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},             {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : TYPES)
    if (ext == e) return type;
  return "application/octet-stream";
}

void not_found(httplib::Response& res) {
  res.status = 404;
  res.set_content("Not Found", "text/plain");
}

// True when `path` is a plain "/a/b" path: no empty, "." or ".." segment, no backslash, colon
// or control character.
bool plain_path(const std::string& path) {
  if (path.size() < 2 || path[0] != '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
  }
  size_t i = 1;
  // The condition includes i == size so that a trailing slash yields an empty last segment: "/a/"
  // is refused, while "/a" ends the loop after "a".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string_view seg(path.data() + i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

// A host name as a picture address carries it: labels of lower-case letters, digits and '-'
// (neither first nor last) joined by single dots, then an optional port of digits. Nothing that
// could end a policy directive or name another scheme gets through.
bool plain_host(std::string_view h) {
  const size_t colon = h.find(':');
  std::string_view name = h.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = h.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  // Runs one step past the end so that the last label is judged like those before a dot. Testing
  // label == 0 first also keeps name[i - 1] from being read at i = 0.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++label;
  }
  return true;
}

// Whether the host (without its port) is one of Amazon's image domains or under one.
bool amazon_image_host(std::string_view h) {
  const std::string_view name = h.substr(0, h.find(':'));
  // The character before the suffix has to be a dot: "m.media-amazon.com" passes,
  // "xmedia-amazon.com" does not.
  for (std::string_view d : AMAZON_IMAGE_DOMAINS)
    if (name == d || (name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.'))
      return true;
  return false;
}

}  // namespace

std::string build_of(const fs::path& dir) {
  long long best = -1;
  for (const char* name : {"app.js", "app.css", "index.html"}) {
    std::error_code ec;
    auto t = fs::last_write_time(dir / name, ec);
    if (ec) continue;
    // The epoch of file_clock differs between platforms; after the conversion the seconds count
    // from 1970.
    auto secs = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(t));
    best = std::max<long long>(best, secs.time_since_epoch().count());
  }
  return best < 0 ? "0" : std::to_string(best);
}

std::string index_page(const fs::path& dir, std::string_view build) {
  std::string html = read_file(dir / "index.html");
  std::string b(build);
  // The patterns must match index.html to the letter; a reference written otherwise keeps its
  // address without a stamp.
  replace_all(html, "href=\"app.css\"", "href=\"app.css?v=" + b + "\"");
  replace_all(html, "src=\"app.js\"", "src=\"app.js?v=" + b + "\"");
  replace_all(html, "</body>", "<script src=\"" + std::string(BUILD_SCRIPT) + "?v=" + b + "\"></script></body>");
  return html;
}

std::string build_script(std::string_view build) {
  // The stamp is digits; anything else is left out rather than written into a script.
  std::string b;
  for (char c : build)
    if (c >= '0' && c <= '9') b += c;
  return "window.BUILD = \"" + b + "\";\n";
}

std::vector<std::string> image_hosts(SQLite::Database& con) {
  std::vector<std::string> out(AMAZON_IMAGE_HOSTS.begin(), AMAZON_IMAGE_HOSTS.end());
  // The statement is prepared inside the try too, so a missing table is caught like a failed step.
  // Hosts added before a failure stay in the list.
  try {
    SQLite::Statement q(con,
                        "SELECT DISTINCT lower(substr(image_url, 9, instr(substr(image_url, 9) || '/', '/') - 1)) AS h "
                        "FROM catalog_item WHERE lower(substr(image_url, 1, 8)) = 'https://' ORDER BY h");
    std::size_t more = 0;
    // The limit counts added hosts; refused names and repeats do not use it up.
    while (more < IMAGE_HOSTS_MAX && q.executeStep()) {
      const std::string h = q.getColumn(0).getString();
      if (!plain_host(h) || !amazon_image_host(h) || std::find(out.begin(), out.end(), h) != out.end()) continue;
      out.push_back(h);
      ++more;
    }
  } catch (const SQLite::Exception&) {
    // a catalog that cannot be read names no other host
  }
  return out;
}

std::string page_policy(const std::vector<std::string>& hosts) {
  std::string p(PAGE_POLICY), img = "img-src 'self'";
  for (const auto& h : hosts) img += " https://" + h;
  // PAGE_POLICY has to keep this exact text, since replace throws std::out_of_range when find
  // returns npos.
  p.replace(p.find("img-src 'self'"), std::string_view("img-src 'self'").size(), img);
  return p;
}

void page_headers(httplib::Response& res, const std::vector<std::string>& image_hosts) {
  res.set_header("Content-Security-Policy", page_policy(image_hosts));
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
}

void answer_static(const fs::path& dir, const std::string& path, httplib::Response& res) {
  if (!plain_path(path)) return not_found(res);
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return not_found(res);
  // substr(1) drops the leading slash, as an absolute right-hand path would replace root. A
  // missing file gives no error here and is turned away by the regular file test.
  fs::path file = fs::weakly_canonical(root / core::u8path(path.substr(1)), ec);
  if (ec) return not_found(res);
  // Inside the folder (links resolved) and a regular file.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // Whole path components are compared: for the root /srv/web, the file /srv/web2/a differs at
  // "web2" and gets 404. f at its end means the path is the root itself.
  if (r != root.end() || f == file.end()) return not_found(res);
  if (!fs::is_regular_file(file, ec) || ec) return not_found(res);
  std::string body;
  try {
    // The file can vanish or be unreadable after the test above, which also answers 404.
    body = read_file(file);
  } catch (const std::exception&) {
    return not_found(res);
  }
  res.status = 200;
  page_headers(res);
  res.set_content(body, mime_of(file));
}

}  // namespace web
