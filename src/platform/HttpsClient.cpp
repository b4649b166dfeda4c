/*
 * Performs a blocking HTTPS GET on a libcurl easy handle, with a redirect loop of its own around
 * the transfer. The handle, its options and the header list are set up once; a round then sets the
 * time left and the URL, performs the transfer and sorts the result into an outcome or one more
 * hop. While a round runs, libcurl passes body bytes to a callback, which shares a Hop with the
 * loop and either drops them or gives them to the caller.
 */
#include "platform/HttpsClient.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace qb {

namespace {

// Global set-up must precede the first easy handle and run once, even when several threads send
// their first request together.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

constexpr size_t kMaxDiscardedBytes = 1 << 20;

// Context of the write callback. The loop resets `discarded` and `receiverStopped` before each
// round, so bytes dropped on one redirect do not count against the next.
struct Hop {
    CURL* handle = nullptr;
    const HttpsRequest* request = nullptr;
    size_t discarded = 0;
    bool receiverStopped = false;
};

bool isRedirectStatus(long status) { return status >= 300 && status < 400 && status != 304; }

// Returning fewer bytes than were handed over makes libcurl abort the transfer with a write error;
// both early stops below rely on that.
size_t receive(char* data, size_t size, size_t count, void* context) {
    auto& hop = *static_cast<Hop*>(context);
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status);
    // A redirect's own body is never the answer; it is read off (to a bound) so the target is known.
    if (isRedirectStatus(status)) {
        hop.discarded += bytes;
        // Exactly 1,048,576 bytes still pass; one more returns 0 and the request ends as failed.
        return hop.discarded <= kMaxDiscardedBytes ? bytes : 0;
    }
    if (hop.request->onData && !hop.request->onData(std::string_view(data, bytes))) {
        hop.receiverStopped = true;
        return 0;
    }
    return bytes;
}

std::string describe(CURLcode code, const char* buffer) {
    if (buffer != nullptr && buffer[0] != '\0') {
        std::string text(buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (!text.empty()) return text;
    }
    return curl_easy_strerror(code);
}

}  // namespace

HttpsResponse httpsGet(const HttpsRequest& request) {
    initialiseOnce();
    HttpsResponse response;
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) {
        response.error = "libcurl could not start a transfer";
        return response;
    }
    CURL* handle = easy.get();
    std::unique_ptr<curl_slist, ListFree> headers;
    for (const auto& line : request.headers) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) {
            response.error = "out of memory";
            return response;
        }
        // Appending to a non-empty list returns the same head, so reset() without release() would
        // free the list just extended.
        headers.release();
        headers.reset(next);
    }

    char errorBuffer[CURL_ERROR_SIZE] = {};
    Hop hop;
    hop.handle = handle;
    hop.request = &request;
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Off, so that a 3xx comes back to the loop below and allowRedirect is asked before anything
    // is sent to the target.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, request.caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, request.idleTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, request.idleTimeoutSeconds);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.totalTimeoutSeconds);
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A timeout of 0 means no limit to libcurl, so a spent budget has to end here. With 300
        // seconds in total and 120 used by the first hop, the second gets 180,000 ms.
        if (left.count() <= 0) {
            response.error = "The request timed out.";
            return response;
        }
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        errorBuffer[0] = '\0';
        hop.discarded = 0;
        hop.receiverStopped = false;
        const CURLcode code = curl_easy_perform(handle);

        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
        response.status = status;
        response.finalURL = effective != nullptr ? effective : url;

        // Tested before the code, because a stop by onData also comes back as a write error.
        if (hop.receiverStopped) {
            response.outcome = HttpsResponse::Outcome::stoppedByReceiver;
            return response;
        }
        if (code != CURLE_OK) {
            response.error = describe(code, errorBuffer);
            return response;
        }
        char* location = nullptr;
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
        // Any other status, 404 included, counts as completed, as does a 3xx that names no target.
        if (!isRedirectStatus(status) || location == nullptr) {
            response.outcome = HttpsResponse::Outcome::completed;
            return response;
        }
        // Copied because the string belongs to the handle, which the next round uses again.
        const std::string target(location);
        if (!request.allowRedirect || !request.allowRedirect(target)) {
            response.outcome = HttpsResponse::Outcome::redirectRefused;
            response.redirectURL = target;
            return response;
        }
        // With a maximum of 10, ten redirects are followed and the eleventh fails (10 + 1 > 10);
        // with 0 the first one does.
        if (redirects + 1 > request.maxRedirects) {
            response.error = "Too many redirects.";
            return response;
        }
        url = target;
    }
}

}  // namespace qb
