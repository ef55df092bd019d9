// Settings of a running host, read by every worker and never changed once
// the workers run.
#pragma once

#include <cstdint>
#include <string>

#include "http.h"
#include "plugin.h"

namespace tarn {

// The plugin's entry points, as the plugin's own header declares them.
struct Plugin {
    decltype(&::__init_plugin__) init = nullptr;
    decltype(&::handler) handler = nullptr;
    decltype(&::pexit) pexit = nullptr;
    decltype(&::__plugin_option__) option = nullptr; // null: the plugin takes no settings
};

struct Site {
    std::string bind = "127.0.0.1";
    int port = 8080;
    std::string plugin_path;
    std::string name = "lua";
    std::string htdocs;      // absolute, links resolved
    std::string config_base; // absolute
    std::string db_prefix;
    std::string upload_folder; // the host's own folder of temporary files
    int threads = 64;
    int queue = 1024;      // connections waiting for a worker
    int timeout = 15;      // seconds from the accept for a complete head
    int idle_timeout = 15; // seconds of silence between reads of a body and between sends
    int ws_timeout = 300;  // seconds of silence on an upgraded connection
    bool dev = false;      // scripts' errors shown to the client
    Limits limits;
    Plugin plugin;
};

} // namespace tarn
