// Settings of a running host, read by every worker and never changed once
// the workers run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http.h"
#include "plugin.h"
#include "status.h"

namespace tarn {

class AccessLog;
class Restart;

// The plugin's entry points, as the plugin's own header declares them.
struct Plugin {
    decltype(&::__init_plugin__) init = nullptr;
    decltype(&::handler) handler = nullptr;
    decltype(&::pexit) pexit = nullptr;
    decltype(&::__plugin_option__) option = nullptr;            // null: the plugin takes no settings
    decltype(&::__response_status__) response_status = nullptr; // null: the plugin cannot tell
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
    // WebSocket sessions and event streams at once, each on a thread of its own.
    int max_streams = 4096;
    // Settings for the plugin, passed through its __plugin_option__ in
    // this order: ("dev", "1"), ("chunk-cache", BYTES), ("db", NAME=URL)
    // for each --db and then ("db-timeout", SECONDS), ...
    std::vector<std::pair<std::string, std::string>> plugin_options;
    Limits limits;
    Plugin plugin;
    std::string access_log_path;       // "-" for standard error; empty: no access log
    std::string status_path;           // where the status document is; empty: nowhere
    std::vector<Network> status_allow; // the peers that may read it
    // Peers whose X-Forwarded-For names the client (REMOTE_ADDR, the access
    // log); empty: every peer's own address stands.
    std::vector<Network> trusted_proxies;
    // What the running host writes to; the settings above stay as they are.
    AccessLog *access_log = nullptr; // open when access_log_path is set
    Stats *stats = nullptr;          // always set once the host runs
    Restart *restart = nullptr;      // always set once the host runs
};

} // namespace tarn
