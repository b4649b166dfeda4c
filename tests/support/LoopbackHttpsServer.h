#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TempHome.h"

namespace qb::test {

// A TLS server on 127.0.0.1 for one test, with a throwaway certificate authority made when it
// starts: its certificate names "localhost" and 127.0.0.1, and caFile() is the authority's PEM
// for the client to trust. Connections are served one at a time, one request each.
class LoopbackHttpsServer {
public:
    struct Request {
        std::string method;
        std::string target;                                        // "/d/x.json"
        std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    };
    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers{};  // beside "Connection: close"
        std::string body;
        bool sendContentLength = true;
        // After the body, keep the connection open until the client closes it (or 60 s pass).
        bool holdOpen = false;
        // The body is sent this many times over (large bodies without holding them whole).
        size_t bodyRepeat = 1;
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit LoopbackHttpsServer(Handler handler);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    int port() const { return port_; }
    const std::string& caFile() const { return caFile_; }
    // "https://<host>:<port><path>"
    std::string url(const std::string& path, const std::string& host = "localhost") const;

    std::vector<Request> requests() const;
    // Waits for the outcome of a held-open connection: true when the client closed it before
    // the server gave up waiting, false when it did not (or no such connection came).
    bool clientClosedHeldConnection(int timeoutSeconds = 120) const;

private:
    struct Tls;
    void serve();
    void handle(int fd);

    Handler handler_;
    TempHome scratch_;
    std::string caFile_;
    std::unique_ptr<Tls> tls_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    enum class Held { none, clientClosed, timedOut };
    std::atomic<Held> held_{Held::none};
    mutable std::mutex lock_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace qb::test
