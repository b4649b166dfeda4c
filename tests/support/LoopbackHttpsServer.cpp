#include "support/LoopbackHttpsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace qb::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Throws, so a failed step in the constructor leaves no server object behind.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test TLS setup failed: ") + what);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names both certificates, because some values are derived from them: "hash" from
    // the subject's public key, "keyid:always" from the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one still has to be freed here.
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, signed by issuerKey (itself when issuer is null).
Cert makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    Cert cert(X509_new());
    require(cert != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, which leaves room for a clock that is slightly behind, until seven
    // days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer the certificate names itself, so its subject has to be filled in before it
    // is copied as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // Hashes the public key, which must therefore be set by now. The server certificate later
    // refers to the authority by this identifier.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients compare the host they asked for with these names, so a URL with another host
        // fails their check even if they trust the authority.
        addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would make it invalid.
    require(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
    return cert;
}

// Continues from the first unsent byte until nothing is left, and gives up at the first failed
// write. An empty string succeeds without a call to SSL_write.
bool writeAll(SSL* ssl, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// HTTP clients go by the number, so a status that is not listed still works with the general
// phrase.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

struct LoopbackHttpsServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() { SSL_CTX_free(ctx); }
};

LoopbackHttpsServer::LoopbackHttpsServer(Handler handler)
    : handler_(std::move(handler)), tls_(std::make_unique<Tls>()) {
    const Key caKey = newKey();
    const Cert ca = makeCertificate(caKey.get(), "Quellbarrow Test Authority", nullptr, caKey.get(), 1);
    const Key serverKey = newKey();
    const Cert server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), 2);

    caFile_ = scratch_.at("ca.pem");
    // Written before the constructor returns, so a client can load it right away. It holds the
    // certificate only, not the authority's key.
    FILE* out = std::fopen(caFile_.c_str(), "w");
    require(out != nullptr, "CA file");
    PEM_write_X509(out, ca.get());
    std::fclose(out);

    tls_->ctx = SSL_CTX_new(TLS_server_method());
    require(tls_->ctx != nullptr, "context");
    SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
    // The context takes references of its own to the certificate and the key, so the local owners
    // may release theirs at the end of the constructor.
    require(SSL_CTX_use_certificate(tls_->ctx, server.get()) == 1, "server certificate");
    require(SSL_CTX_use_PrivateKey(tls_->ctx, serverKey.get()) == 1, "server key");

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listenFd_ >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so several
    // servers can run side by side.
    address.sin_port = 0;
    require(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    require(::listen(listenFd_, 16) == 0, "listen");
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listening socket, the TLS context and the handler
    // without a lock.
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    stop_ = true;
    // An idle loop looks at stop_ about every 50 ms, so the join is short unless a connection is
    // still being handled. The socket is closed after it, or the thread could poll a descriptor
    // number that is closed or reused.
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

std::string LoopbackHttpsServer::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

std::vector<LoopbackHttpsServer::Request> LoopbackHttpsServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

// Waits for the server thread to settle held_, which only a reply with holdOpen does. False means
// either that nothing was settled by the deadline or that the held connection ended in another way
// than by the client closing it.
bool LoopbackHttpsServer::clientClosedHeldConnection(int timeoutSeconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (held_ == Held::none && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return held_ == Held::clientClosed;
}

void LoopbackHttpsServer::serve() {
    // A client that hangs up in the middle of a body makes the write fail with EPIPE; the signal
    // stays blocked on this thread so that it never ends the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // SSL_set_fd leaves the descriptor with its owner, so it is closed here, after handle has
        // freed its SSL object.
        handle(fd);
        ::close(fd);
    }
}

void LoopbackHttpsServer::handle(int fd) {
    // Bounds each blocking socket read and write at 60 seconds, so a silent client cannot hold
    // this thread, and the destructor that joins it, forever.
    timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(tls_->ctx);
    if (ssl == nullptr) return;
    struct Free {
        SSL* s;
        ~Free() { SSL_free(s); }
    } freeSsl{ssl};
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        // The error queue belongs to the thread and outlives the connection; leftovers could
        // mislead SSL_get_error on the next one.
        ERR_clear_error();
        return;
    }

    std::string head;
    char buffer[4096];
    // The blank line that ends the head may be split between two reads, so the whole text is
    // searched each time and not just the new piece.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return;
        head.append(buffer, static_cast<size_t>(n));
    }
    // Drops the blank line and whatever was read after it, so the handler does not see a request
    // body.
    head.resize(head.find("\r\n\r\n"));

    Request request;
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t space = requestLine.find(' ');
    const size_t second = requestLine.find(' ', space + 1);
    request.method = requestLine.substr(0, space);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target starts at 4 and is 6 - 3 - 1
    // = 2 characters long: "/a".
    request.target = requestLine.substr(space + 1, second - space - 1);
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        // Moves on before the line is looked at, so skipping one without a colon still makes
        // progress. The last header has no line break after it, and the npos found there ends the
        // loop.
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t valueStart = colon + 1;
        while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
        request.headers.emplace_back(line.substr(0, colon), line.substr(valueStart));
    }
    {
        // Logged before the handler runs, so a test can see the request while the handler is still
        // busy. The lock is released first, so requests() does not block meanwhile.
        std::lock_guard guard(lock_);
        requests_.push_back(request);
    }

    const Reply reply = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // Repeats are counted in: a body of 1000 bytes sent 3 times announces 3000. Without this
    // header the client has to take the end of the connection as the end of the body.
    if (reply.sendContentLength)
        out += "Content-Length: " + std::to_string(reply.body.size() * reply.bodyRepeat) + "\r\n";
    out += "Connection: close\r\n\r\n";
    bool written = writeAll(ssl, out);
    // Writes the same string again and again, so a very large reply needs memory for one copy
    // only.
    for (size_t i = 0; written && i < reply.bodyRepeat; ++i) written = writeAll(ssl, reply.body);
    if (!written) {
        // The client went away in the middle of the body.
        if (reply.holdOpen) held_ = Held::clientClosed;
        ERR_clear_error();
        return;
    }
    if (reply.holdOpen) {
        // A client that stops reading at its bound closes the connection; one that waits for the
        // end of the body would sit here until the time-out.
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        // Has to follow the read directly, since it looks at the state that read left on this
        // thread.
        const int error = SSL_get_error(ssl, n);
        const bool timedOut = n < 0 && (error == SSL_ERROR_WANT_READ ||
                                        (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)));
        // An expired receive time-out shows up as want-read or as EAGAIN. Another result of 0 or
        // less means the client ended the connection, while data from the client is filed under
        // timedOut.
        held_ = n <= 0 && !timedOut ? Held::clientClosed : Held::timedOut;
        ERR_clear_error();
        return;
    }
    // Sends the TLS closing message, by which a client can tell a finished reply from one that was
    // cut off.
    SSL_shutdown(ssl);
    ERR_clear_error();
}

}  // namespace qb::test
