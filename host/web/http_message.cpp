/*
 * Looks up query parameters in a request and turns an http_answer into the exact text sent, with
 * status_reason and common_headers supplying the fixed parts of its head.
 */
#include "http_message.h"

namespace web {

// Tells a parameter given with an empty value from one not given, which param cannot, as it
// returns an empty string for both.
bool request_view::has_param(const std::string& name) const {
    for (const auto& q : query)
        if (q.first == name) return true;
    return false;
}

std::string request_view::param(const std::string& name) const {
    for (const auto& q : query)
        if (q.first == name) return q.second;
    return "";
}

const char* common_headers() {
    // Each line carries its own CRLF, so callers append further headers straight after it.
    return "X-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "X-Frame-Options: DENY\r\n"
           "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'\r\n"
           "Cache-Control: no-store\r\n";
}

const char* status_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    }
    return "Unknown";
}

std::string answer_text(const http_answer& a, bool head_only) {
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + status_reason(a.status) + "\r\n";
    out += common_headers();
    for (const auto& h : a.headers) out += h.first + ": " + h.second + "\r\n";
    out += "Content-Type: " + a.content_type + "\r\n";
    // The length is taken from the body even when head_only leaves it out; the blank line after
    // Connection ends the head.
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!head_only) out += a.body;
    return out;
}

}  // namespace web
