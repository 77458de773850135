// A request as the station view's API sees it (its head read and checked,
// its body whole), and the answer it gives. Pure records and text.
#ifndef HOST_WEB_HTTP_MESSAGE_H
#define HOST_WEB_HTTP_MESSAGE_H

#include <string>
#include <utility>
#include <vector>

namespace web {

struct request_view {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent
    std::string path;    // the target's path, %XX decoded
    std::vector<std::pair<std::string, std::string>> query;  // decoded
    std::string host, origin, start_token;                  // headers ("" when absent)
    std::string local_address;  // the address the connection came in on
    int local_port = 0;
    std::string body;
    bool has_param(const std::string& name) const;
    // The first value of a query parameter ("" when absent).
    std::string param(const std::string& name) const;
};

struct http_answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the common ones
};

// The headers every answer carries (before Content-Type).
const char* common_headers();
// The whole answer as sent (the connection closes after it); head_only: a
// HEAD request's (no body, the same length).
std::string answer_text(const http_answer& a, bool head_only);
// "Not Found" for 404, ...
const char* status_reason(int status);

}  // namespace web

#endif
