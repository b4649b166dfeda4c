/*
 * Splits a URL with libcurl's parser and copies the parts into plain strings, so no curl handle or
 * buffer outlives the call.
 */
#include "platform/Url.h"

#include <curl/curl.h>

#include <memory>

namespace qb {

namespace {

struct UrlHandleFree {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// A part that is missing or cannot be read comes back empty. curl allocates the value, so it is
// copied and then released with curl_free.
std::string part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    // The parser takes a C string: an embedded NUL would silently cut the text.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, UrlHandleFree> handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string copy(text);
    // No flag asks curl to guess or default a scheme, so "example.com" alone is rejected.
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    Url url;
    url.text = copy;
    url.scheme = part(handle.get(), CURLUPART_SCHEME);
    url.host = part(handle.get(), CURLUPART_HOST);
    url.path = part(handle.get(), CURLUPART_PATH);
    if (url.scheme.empty()) return std::nullopt;
    return url;
}

}  // namespace qb
