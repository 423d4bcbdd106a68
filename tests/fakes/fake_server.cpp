/*
 * Serves scripted HTTP answers from a background thread, over plain HTTP or TLS. Five catch-all
 * routes lead every GET, POST, PUT, PATCH and DELETE into Impl::handle, which copies the request
 * into a FakeRequest, picks a handler and turns its FakeResponse into the library's response. One
 * mutex guards the handler table, the fallback and the stopping flag, since requests run on other
 * threads than the test that registers handlers. Stopping raises that flag first, so that delayed
 * answers wake before the thread is joined.
 */
#include "tests/fakes/fake_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fakes {

namespace {

// Lets unique_ptr free the OpenSSL objects, also when self_signed throws halfway.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// A fresh P-256 key and a self-signed certificate for 127.0.0.1, valid for a day.
std::pair<std::unique_ptr<X509, X509Deleter>, std::unique_ptr<EVP_PKEY, PkeyDeleter>> self_signed() {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("fake TLS: key or certificate not made");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past keeps the certificate valid for a client whose clock runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject makes it self-signed. Every field has to be set before X509_sign,
  // because the signature covers them.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    throw std::runtime_error("fake TLS: certificate not signed");
  return {std::move(cert), std::move(key)};
}

}  // namespace

std::map<std::string, std::string> FakeRequest::form() const {
  httplib::Params params;
  httplib::detail::parse_query_text(method == "GET" ? query : body, params);
  std::map<std::string, std::string> out;
  // Params is a multimap and emplace leaves an existing key alone, which is how the first value
  // wins.
  for (const auto& [k, v] : params) out.emplace(k, v);
  return out;
}

struct FakeServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;
  std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, FakeHandler> handlers;
  FakeHandler fallback;

  void handle(const httplib::Request& req, httplib::Response& res) {
    FakeRequest r;
    r.method = req.method;
    r.path = req.path;
    // The path arrives decoded, so the raw query is cut from the request target instead.
    size_t q = req.target.find('?');
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    FakeHandler h;
    {
      // The handler is copied under the lock and called after its release, so it may itself call
      // on() or fallback() without a deadlock.
      std::lock_guard lock(mu);
      // HEAD is looked up as GET, while r.method still tells the handler which one came.
      auto it = handlers.find({r.method == "HEAD" ? "GET" : r.method, r.path});
      if (it != handlers.end()) h = it->second;
      else h = fallback;
    }
    FakeResponse out;
    if (h) {
      out = h(r);
    } else {
      out.status = 404;
      out.body = R"({"error":"not_found"})";
    }
    if (out.delay.count() > 0) {
      std::unique_lock lock(mu);
      // The predicate also covers a stop that began before the wait; the answer is still filled in
      // afterwards.
      stopping_cv.wait_for(lock, out.delay, [this] { return stopping; });
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    if (out.chunked) {
      // The provider runs after handle() has returned, so the body needs shared ownership. A piece
      // of 0 is raised to 1, or the offset would never advance.
      auto body = std::make_shared<std::string>(std::move(out.body));
      size_t piece = std::max<size_t>(1, out.piece);
      auto before = out.before_piece;
      res.set_chunked_content_provider(out.content_type, [body, piece, before](size_t offset, httplib::DataSink& sink) {
        // A 40000-byte body in pieces of 16384 goes out at offsets 0, 16384 and 32768, the last
        // one 7232 bytes long. An empty body calls done() at once, without the hook.
        size_t n = std::min<size_t>(piece, body->size() - offset);
        if (n && before) before(offset);
        if (n && !sink.write(body->data() + offset, n)) return false;
        if (offset + n >= body->size()) sink.done();
        return true;
      });
    } else {
      res.set_content(out.body, out.content_type);
    }
  }
};

FakeServer::FakeServer(bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  if (tls) {
    auto [cert, key] = self_signed();
    impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  // The routes and the thread keep this raw pointer, which stays valid because the destructor
  // joins the thread before Impl is freed.
  auto* impl = impl_.get();
  auto route = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  impl_->server->Get(".*", route);
  impl_->server->Post(".*", route);
  impl_->server->Put(".*", route);
  impl_->server->Patch(".*", route);
  impl_->server->Delete(".*", route);
  impl_->server->set_keep_alive_max_count(1);
  // Binding here, before the thread starts, makes the port known to the constructor, which then
  // waits until the server runs.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake server: no port");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() { stop(); }

// Can be called again, as the destructor does after an explicit stop: the joinable check skips a
// second join.
void FakeServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  if (impl_->server) impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeServer::on(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[{method, path}] = std::move(handler);
}

void FakeServer::fallback(FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

int FakeServer::port() const { return impl_->port; }

std::string FakeServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

std::string http_date(double epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fixed English names keep the result independent of the locale, unlike strftime. Zero gives
  // "Thu, 01 Jan 1970 00:00:00 GMT".
  static const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday], tm.tm_mday,
                MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace fakes
