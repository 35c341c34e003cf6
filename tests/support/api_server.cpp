/*
 * Runs a loopback HTTP or HTTPS test server. The constructor binds a kernel-chosen port and starts
 * an accept thread, which starts one thread per connection running serve(); serve_requests() then
 * reads requests in a loop. Each request is recorded, answered by reply_for() from the queue, the
 * routes or the fallback, and written through Beast or, for a misbehaving reply, by
 * write_by_hand(). One mutex guards the script, the records, the open sockets and the stopping
 * flag, and one condition variable both wakes wait_for_requests() and ends every pause() once
 * stop() sets the flag.
 */
#include "support/api_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/temp_dir.hpp"

namespace pordavix::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// --- The test CA and the server certificate ---------------------------------------------------

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// Setting both issuer and subject in the context lets values such as subjectKeyIdentifier "hash"
// and authorityKeyIdentifier "keyid:always" read the keys they derive from. A value OpenSSL cannot
// parse throws through check().
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  // X509_add_ext stores its own copy, which is why the extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by `issuer` (itself when null), valid from
// an hour ago for a week.
X509Ptr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         const std::vector<std::pair<int, const char*>>& extensions) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), X509_VERSION_3);
  std::uint32_t serial = 0;
  // Random 32 bits shifted right by one give a positive serial that fits in 31 bits even where
  // long is 32-bit, e.g. 0xFFFFFFFF becomes 0x7FFFFFFF.
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "RAND_bytes");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(serial >> 1));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate is self-signed: its issuer name is its own subject name, its
  // extensions read from itself, and it is signed with its own key.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  for (const auto& [nid, value] : extensions) add_extension(cert.get(), issuer ? issuer : cert.get(), nid, value);
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// The callback writes into a memory BIO and must return 1 on success, as the PEM_write_bio
// functions do.
template <class Write>
std::string pem(Write write) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1, "PEM write");
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the bytes are copied into the string before the
  // BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Made once per process; its folder is removed when the process ends normally.
struct TestCa {
  TempDir folder{"pdx-test-ca"};
  std::filesystem::path ca_file;
  std::string server_chain;  // the server's certificate (PEM)
  std::string server_key;    // its private key (PEM)

  TestCa() {
    PkeyPtr ca_key(EVP_EC_gen("P-256"));
    PkeyPtr server_key_pair(EVP_EC_gen("P-256"));
    check(ca_key && server_key_pair, "EC key generation");
    // The CA is self-signed and may only sign certificates and CRLs.
    X509Ptr ca = make_certificate(ca_key.get(), "Pordavix test CA", nullptr, nullptr,
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}});
    // The server certificate covers the three names the header promises, and its authority key
    // identifier points to the CA's subject key identifier.
    X509Ptr server = make_certificate(server_key_pair.get(), "localhost", ca.get(), ca_key.get(),
                                      {{NID_basic_constraints, "critical,CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_ext_key_usage, "serverAuth"},
                                       {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                                       {NID_subject_key_identifier, "hash"},
                                       {NID_authority_key_identifier, "keyid:always"}});
    // Only the server's certificate goes into the chain; the CA certificate reaches clients only
    // through ca_file.
    server_chain = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
    server_key = pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, server_key_pair.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });

    // The CA's private key is never written anywhere; it is freed at the end of the constructor.
    ca_file = folder.path() / "ca.pem";
    std::ofstream(ca_file) << pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  }
};

const TestCa& test_ca() {
  // A function-local static is initialised once even under concurrent first calls, so every https
  // server in the process shares one CA.
  static const TestCa ca;
  return ca;
}

// ASCII case-insensitive comparison. The four-iterator std::equal returns false for different
// lengths, and the cast keeps tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

// --- Replies and records ---------------------------------------------------------------------

ApiReply ApiReply::empty(int status) {
  ApiReply r;
  r.status = status;
  return r;
}

ApiReply ApiReply::json(int status, std::string body) {
  ApiReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

ApiReply ApiReply::redirect(int status, std::string location) {
  ApiReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

ApiReply ApiReply::never() {
  ApiReply r;
  r.action = Action::never_answer;
  return r;
}

ApiReply ApiReply::close() {
  ApiReply r;
  r.action = Action::close;
  return r;
}

ApiReply ApiReply::reset() {
  ApiReply r;
  r.action = Action::reset;
  return r;
}

// The body "{}" is never sent: once the head is cut, write_by_hand drops the body.
ApiReply ApiReply::cut_head(std::size_t bytes) {
  ApiReply r = json(200, "{}");
  r.cut_in_head = bytes;
  return r;
}

ApiReply ApiReply::cut_body(int status, std::string body, std::size_t sent) {
  ApiReply r = json(status, std::move(body));
  r.cut_in_body = sent;
  return r;
}

ApiReply ApiReply::trickle(int status, std::string body, std::chrono::milliseconds every) {
  ApiReply r = json(status, std::move(body));
  r.byte_interval = every;
  return r;
}

// With announce_length false the reply misbehaves even for zero bytes, so it is written by hand
// and ends with the connection.
ApiReply ApiReply::huge(int status, std::uint64_t bytes, bool announce_length) {
  ApiReply r = empty(status);
  r.generated_body = bytes;
  r.announce_length = announce_length;
  return r;
}

// A set optional counts even when it holds zero, so cut_body(200, "abc", 0) misbehaves and sends
// the head alone.
bool ApiReply::misbehaves() const {
  return cut_in_head || cut_in_body || byte_interval.count() > 0 || generated_body > 0 || !announce_length;
}

// Keys are applied in a fixed order, so "status" overrides the 302 set by "redirect", and "json"
// overrides "body". Unknown keys are ignored. On failure, *error is set when error is non-null.
std::optional<ApiReply> ApiReply::from_json(const nlohmann::json& j, std::string* error) {
  auto fail = [&](std::string what) -> std::optional<ApiReply> {
    if (error) *error = std::move(what);
    return std::nullopt;
  };
  if (!j.is_object()) return fail("a reply is a JSON object");
  ApiReply r;
  if (j.contains("redirect")) {
    if (!j["redirect"].is_string()) return fail("\"redirect\" must be a string");
    r = redirect(302, j["redirect"].get<std::string>());
  }
  if (j.contains("status")) {
    // is_number_integer also accepts unsigned values; the range check then limits them to 100
    // through 999.
    if (!j["status"].is_number_integer() || j["status"].get<int>() < 100 || j["status"].get<int>() > 999)
      return fail("\"status\" must be an integer from 100 to 999");
    r.status = j["status"].get<int>();
  }
  if (j.contains("headers")) {
    const auto& h = j["headers"];
    // The object form comes out sorted by name, because nlohmann::json's default object is a
    // std::map; the list form keeps its order and allows repeated names.
    if (h.is_object()) {
      for (const auto& [name, value] : h.items()) {
        if (!value.is_string()) return fail("header values must be strings");
        r.headers.emplace_back(name, value.get<std::string>());
      }
    } else if (h.is_array()) {
      for (const auto& pair : h) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return fail("\"headers\" as a list holds [name, value] pairs of strings");
        r.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    } else {
      return fail("\"headers\" must be an object or a list of pairs");
    }
  }
  if (j.contains("body")) {
    if (!j["body"].is_string()) return fail("\"body\" must be a string");
    r.body = j["body"].get<std::string>();
  }
  if (j.contains("json")) {
    r.body = j["json"].dump();
    // Content-Type is added only when no header of that name exists in any letter case.
    if (std::none_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return iequals(h.first, "Content-Type"); }))
      r.headers.emplace_back("Content-Type", "application/json");
  }
  if (j.contains("delay_ms")) {
    // nlohmann parses a non-negative integer literal as unsigned, so this rejects negative
    // numbers, floats and strings.
    if (!j["delay_ms"].is_number_unsigned()) return fail("\"delay_ms\" must be a non-negative integer");
    r.delay = std::chrono::milliseconds(j["delay_ms"].get<std::uint64_t>());
  }
  if (j.contains("action")) {
    const auto& a = j["action"];
    // A non-string value matches none of the names and falls through to the error.
    if (a == "answer")
      r.action = Action::answer;
    else if (a == "never")
      r.action = Action::never_answer;
    else if (a == "close")
      r.action = Action::close;
    else if (a == "reset")
      r.action = Action::reset;
    else
      return fail("\"action\" must be \"answer\", \"never\", \"close\" or \"reset\"");
  }
  for (const char* key : {"cut_in_head", "cut_in_body", "byte_interval_ms", "generated_body"}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_number_unsigned()) return fail(std::string("\"") + key + "\" must be a non-negative integer");
    const auto n = j[key].get<std::uint64_t>();
    if (std::string_view(key) == "cut_in_head") r.cut_in_head = n;
    if (std::string_view(key) == "cut_in_body") r.cut_in_body = n;
    if (std::string_view(key) == "byte_interval_ms") r.byte_interval = std::chrono::milliseconds(n);
    if (std::string_view(key) == "generated_body") r.generated_body = n;
  }
  if (j.contains("announce_length")) {
    if (!j["announce_length"].is_boolean()) return fail("\"announce_length\" must be true or false");
    r.announce_length = j["announce_length"].get<bool>();
  }
  return r;
}

// Linear scan in the order received, so of repeated headers the first wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

nlohmann::json RecordedRequest::to_json() const {
  nlohmann::json h = nlohmann::json::array();
  // Pairs rather than an object keep the order and any duplicate names.
  for (const auto& [n, v] : headers) h.push_back({n, v});
  return {{"method", method}, {"target", target}, {"path", path}, {"headers", h}, {"body", body}};
}

// --- The server ------------------------------------------------------------------------------

class ApiServer::Tls {
 public:
  // Building the context creates the test CA on first use and loads the server certificate and key
  // from memory.
  Tls() : context(asio::ssl::context::tls_server) {
    const auto& ca = test_ca();
    context.use_certificate_chain(asio::buffer(ca.server_chain));
    context.use_private_key(asio::buffer(ca.server_key), asio::ssl::context::pem);
  }
  asio::ssl::context context;
};

// TLS is set up before the socket, so a certificate failure throws before any descriptor is open.
ApiServer::ApiServer(Scheme scheme) : scheme_(scheme) {
  if (scheme_ == Scheme::https) tls_ = std::make_unique<Tls>();
  fallback_ = [](const RecordedRequest&) { return ApiReply::empty(404); };
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port zero in the zeroed address lets the kernel pick a free port, which getsockname reads
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The constructor throws before the acceptor thread exists, so nothing needs joining.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("API test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  // The acceptor starts last, after the port and the fallback it depends on are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ApiServer::~ApiServer() { stop(); }

std::string ApiServer::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string ApiServer::base_url() const { return (scheme_ == Scheme::https ? "https://" : "http://") + host(); }
std::string ApiServer::url(std::string_view path) const { return base_url() + std::string(path); }
std::string ApiServer::ca_file() { return test_ca().ca_file.string(); }

void ApiServer::route(std::string method, std::string path, ApiReply reply) {
  // The reply is copied for each request, so a route answers any number of times, unlike a queued
  // reply.
  route(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// An existing route for the same method and path is replaced in place and keeps its position;
// otherwise the route is appended.
void ApiServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  for (auto& r : routes_) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void ApiServer::enqueue(std::string method, std::string path, ApiReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Queued{std::move(method), std::move(path), std::move(reply)});
}

void ApiServer::set_fallback(ApiReply reply) {
  std::lock_guard lock(mutex_);
  fallback_ = [reply = std::move(reply)](const RecordedRequest&) { return reply; };
}

std::vector<RecordedRequest> ApiServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> ApiServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t ApiServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// record() and stop() notify; the predicate is rechecked on each wake, and on time-out its last
// value is returned.
bool ApiServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// wait_for_requests counts what is recorded, so after clearing the count starts again from zero.
void ApiServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void ApiServer::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// Only the first call does the work, because stopping_ is set under the lock. Shutting down the
// listening socket makes accept4 fail, and accept_loop then sees the flag and returns.
void ApiServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Closing does not wake a thread blocked on a socket; shutting it down does.
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Shutting down the open connections makes their blocking reads fail, so serve_requests
    // returns.
    for (int fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes every pause() and wait_for_requests() so they see stopping_.
  changed_.notify_all();
  acceptor_.join();
  ::close(listen_fd_);
  // No connection starts any more; the list is only read from here on.
  for (auto& c : connections_) c.thread.join();
  connections_.clear();
}

void ApiServer::accept_loop() {
  for (;;) {
    // accept4 blocks without the lock so that stop() can take it; the lock is taken only after
    // accept4 returns.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // A failed accept while running is retried.
    if (fd < 0) continue;
    // Threads of connections that ended are joined as new ones come.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // The descriptor is registered before its thread starts, so stop() can always shut it down.
    open_sockets_.push_back(fd);
    // std::list keeps each element at a fixed address while others are erased, so `self` stays
    // valid.
    auto& c = connections_.emplace_back();
    c.thread = std::thread([this, fd, self = &c] { serve(fd, self); });
  }
}

void ApiServer::forget_socket(int fd) {
  std::lock_guard lock(mutex_);
  std::erase(open_sockets_, fd);
}

void ApiServer::serve(int fd, Connection* self) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  asio::io_context io;  // only to own the socket: every operation here is synchronous
  {
    // The socket adopts the descriptor; its destructor at the end of this block closes it before
    // done is set.
    asio::ip::tcp::socket socket(io, asio::ip::tcp::v4(), fd);
    bool orderly = true;
    if (tls_) {
      asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, tls_->context);
      boost::system::error_code ec;
      // A failed handshake serves nothing and counts as an orderly end.
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) orderly = serve_requests(stream, fd);
    } else {
      orderly = serve_requests(socket, fd);
    }
    // Out of the list before the descriptor is closed, so that stop() never shuts down a
    // descriptor number that has been reused.
    forget_socket(fd);
    boost::system::error_code ignored;
    // A reset: no FIN first, the close with a zero linger sends the RST.
    if (orderly) socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  // done is set under the lock that accept_loop reads it with, and only after the socket is
  // closed.
  std::lock_guard lock(mutex_);
  self->done = true;
}

template <class Stream>
void ApiServer::write_by_hand(Stream& stream, const ApiReply& reply) {
  // Beast's reason table supplies the phrase. "Connection: close" is always sent because
  // serve_requests ends the connection after any hand-written reply.
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // The announced length counts the whole body even when a cut sends less: body "{}" with 10
  // generated bytes announces 12.
  const std::uint64_t length = reply.body.size() + reply.generated_body;
  if (reply.announce_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n";

  std::string_view head_part = head;
  // A cut longer than the head is clamped by substr to the whole head.
  if (reply.cut_in_head) head_part = head_part.substr(0, *reply.cut_in_head);
  std::string_view body_part = reply.body;
  std::uint64_t generated = reply.generated_body;
  if (reply.cut_in_head) {
    body_part = {};
    generated = 0;
  } else if (reply.cut_in_body) {
    body_part = body_part.substr(0, std::min<std::size_t>(*reply.cut_in_body, body_part.size()));
    generated = std::min<std::uint64_t>(generated, *reply.cut_in_body - body_part.size());
  }

  boost::system::error_code ec;
  // The head always goes out whole. Body bytes go one at a time with a pause after each, stopping
  // when a write fails or the server stops.
  auto send = [&](std::string_view bytes, bool head) {
    if (head || reply.byte_interval.count() == 0) {
      asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
      return !ec;
    }
    for (const char c : bytes) {
      asio::write(stream, asio::buffer(&c, 1), ec);
      if (ec || !pause(reply.byte_interval)) return false;
    }
    return true;
  };
  if (!send(head_part, true) || !send(body_part, false)) return;
  // One reused 64 KiB chunk keeps memory bounded whatever the body's size.
  const std::string chunk(64 * 1024, 'x');
  while (generated > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(generated, chunk.size()));
    if (!send(std::string_view(chunk).substr(0, n), false)) return;
    generated -= n;
    // Checked between chunks, so stop() ends a large stream without waiting for it to finish.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
}

template <class Stream>
bool ApiServer::serve_requests(Stream& stream, int fd) {
  // The buffer lives across requests, so bytes of a pipelined request that were already read stay
  // available to the next parser.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A fresh parser per request, with a body limit of 1 << 28 bytes (256 MiB). A read error or
    // the peer's close ends the connection as an orderly one.
    parser.body_limit(std::uint64_t{256} << 20);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return true;
    const auto& req = parser.get();
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // "/me?x=1" gives "/me"; without a '?', find returns npos and substr keeps the whole target.
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = req.body();
    r.received_at = std::chrono::steady_clock::now();
    // Recording happens before the reply is chosen, so never-answered, closed and reset requests
    // are recorded too.
    record(r);

    ApiReply reply = reply_for(r);
    if (reply.action == ApiReply::Action::never_answer) {
      (void)pause(std::chrono::milliseconds::max());
      return true;
    }
    // The delay applies to answer, close and reset alike; a stop during the delay ends the
    // connection.
    if (!pause(reply.delay) || reply.action == ApiReply::Action::close) return true;
    if (reply.action == ApiReply::Action::reset) {
      // Linger on with a zero timeout makes closing the socket send an RST; returning false keeps
      // serve() from sending a FIN first.
      const linger abort_on_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      return false;
    }
    if (reply.misbehaves()) {
      write_by_hand(stream, reply);
      return true;
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = std::move(reply.body);
    // Keep-alive follows the request, and prepare_payload sets Content-Length from the body.
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) return true;
  }
}

// The observer is copied under the lock and called outside it, so it may call back into the
// server. Waiters are notified only after it returns.
void ApiServer::record(const RecordedRequest& request) {
  std::function<void(const RecordedRequest&)> observer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    observer = observer_;
  }
  if (observer) observer(request);
  changed_.notify_all();
}

ApiReply ApiServer::reply_for(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // The first matching queued reply is taken and erased, so replies queued for the same method
    // and path are used in the order they were queued.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->method == request.method && it->path == request.path) {
        ApiReply reply = std::move(it->reply);
        queue_.erase(it);
        return reply;
      }
    }
    auto match = [&](std::string_view method) {
      return std::find_if(routes_.begin(), routes_.end(),
                          [&](const Route& r) { return r.method == method && r.path == request.path; });
    };
    auto it = match(request.method);
    // When no route has the request's method, a "*" route for the path is tried, then the
    // fallback.
    if (it == routes_.end()) it = match("*");
    handler = it != routes_.end() ? it->handler : fallback_;
  }
  // The handler was copied under the lock and runs outside it, so it may call route() or
  // enqueue().
  return handler(request);
}

bool ApiServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The maximum duration means waiting until the server stops, so the result is always false.
  if (d == std::chrono::milliseconds::max()) {
    changed_.wait(lock, [&] { return stopping_; });
    return false;
  }
  // wait_for returns the predicate's value, true only when stopping, so the result is inverted. A
  // zero duration returns true at once unless the server is already stopping.
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

}  // namespace pordavix::test
