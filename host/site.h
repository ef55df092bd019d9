// Settings of a running host, read by every worker and never changed once
// the workers run.
#pragma once

#include <cstdint>
#include <string>

#include "dictionary.h"
#include "http.h"

namespace tarn {

// The plugin's entry points.
struct Plugin {
    void (*init)(const char *name, const char *db_prefix, const char *htdocs, const char *config_base,
                 int host_number) = nullptr;
    void (*handler)(int client, const char *method, const char *path, dict_t request) = nullptr;
    void (*pexit)(void) = nullptr;
};

struct Site {
    std::string bind = "127.0.0.1";
    int port = 8080;
    std::string plugin_path;
    std::string name = "lua";
    std::string htdocs;       // absolute, links resolved
    std::string config_base;  // absolute
    std::string db_prefix;
    std::string upload_folder; // the host's own folder of temporary files
    int threads = 64;
    int queue = 1024;          // connections waiting for a worker
    int timeout = 15;          // seconds for a complete head, then for the body
    int ws_timeout = 300;      // seconds of silence on an upgraded connection
    Limits limits;
    Plugin plugin;
};

} // namespace tarn
