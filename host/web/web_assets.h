// The station view's files (pages, style, scripts, the chart library),
// built into the program: nothing is read from disk while serving.
#ifndef HOST_WEB_WEB_ASSETS_H
#define HOST_WEB_WEB_ASSETS_H

#include <cstddef>
#include <string>

namespace web {

struct web_asset {
    const char* name;  // "station.js"
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
};

// The asset of that exact name, or nullptr.
const web_asset* find_asset(const std::string& name);

}  // namespace web

#endif
