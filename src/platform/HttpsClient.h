#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// One HTTPS GET over libcurl, blocking the calling thread. Only https is spoken (redirects
// included), TLS 1.2 or later with the peer and host verified, no cookies, no cache, no proxy
// taken from the environment. Redirects are followed by our own loop, each target first put to
// `allowRedirect`.
struct HttpsRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value", sent exactly (with Host, which HTTP/1.1 needs)
    std::string caFile;                // PEM trust anchors; empty: the system's store
    long idleTimeoutSeconds = 30;      // the transfer fails when no byte arrives for this long
    long totalTimeoutSeconds = 300;    // the whole exchange, redirects included
    int maxRedirects = 10;
    // Receives the final response's body as it arrives; false stops the transfer at once.
    std::function<bool(std::string_view chunk)> onData;
    // Whether to follow a redirect to this absolute URL; absent: never follow.
    std::function<bool(const std::string& url)> allowRedirect;
};

struct HttpsResponse {
    enum class Outcome {
        completed,          // a whole response arrived
        stoppedByReceiver,  // onData refused a chunk; status and URL are those of that response
        redirectRefused,    // allowRedirect said no (redirectURL names the target)
        failed,             // transport failure: connection, TLS, time-out, too many redirects
    };
    Outcome outcome = Outcome::failed;
    long status = 0;
    std::string finalURL;     // of the last response
    std::string redirectURL;  // the refused target
    std::string error;        // for failed: libcurl's description
};

HttpsResponse httpsGet(const HttpsRequest& request);

// A transfer that failed on the way (connection, TLS, time-out, a refused redirect), for
// callers that pass the transport's own failure on.
class HttpsTransferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qb
