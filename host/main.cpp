// tarn: the command line, the plugin's loading and the host's lifecycle.
#include <dlfcn.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access_log.h"
#include "log.h"
#include "restart.h"
#include "server.h"
#include "site.h"
#include "status.h"
#include "support/files.h"
#include "version.h"

namespace {

constexpr char usage[] =
    "usage: tarn [options]\n"
    "  --bind ADDR            address to listen on (default 127.0.0.1)\n"
    "  --port N               port; 0 takes a free one (default 8080)\n"
    "  --plugin PATH          plugin library (default: lua.so beside tarn, or lib/tarn/lua.so\n"
    "                         of the installed tree)\n"
    "  --name NAME            plugin name: it serves /NAME and /NAME/... (default lua)\n"
    "  --htdocs DIR           document root (default: the bundled example site's)\n"
    "  --config-base DIR      folder holding the plugin's folder NAME (default: the example site's)\n"
    "  --db-prefix PREFIX     prefix of database files, its folder created when missing\n"
    "                         (default: site-db/ beside tarn, or in the working folder when installed)\n"
    "  --threads N            worker threads (default 64)\n"
    "  --queue N              connections waiting for a worker before 503 (default 1024)\n"
    "  --max-body BYTES       largest request body (default 16777216)\n"
    "  --max-fields N         most header lines, query, cookie, form and multipart fields\n"
    "                         of one request together (default 1000)\n"
    "  --timeout SECONDS      time from the connection's accept for a complete head (default 15)\n"
    "  --idle-timeout SECONDS silence allowed between reads of a body and between sends\n"
    "                         (default: as --timeout)\n"
    "  --ws-timeout SECONDS   silence allowed on a WebSocket connection (default 300)\n"
    "  --max-streams N        WebSocket sessions and event streams at once, each on a thread\n"
    "                         of its own; more get 503 (default 4096)\n"
    "  --dev                  development mode: a failing script's error and traceback\n"
    "                         go to the client and to the log (never on a public server)\n"
    "  --chunk-cache BYTES    compiled scripts kept in memory, least recently used\n"
    "                         dropped first; 0 compiles every load (default 33554432)\n"
    "  --db NAME=URL          scripts' sql.open(NAME) uses the PostgreSQL database of URL,\n"
    "                         a libpq connection string or postgresql:// URI; repeatable\n"
    "                         (default: every name is a SQLite file under --db-prefix)\n"
    "  --access-log PATH      a line per answered request in the Combined Log Format;\n"
    "                         - for standard error (default: none)\n"
    "  --status-path PATH     where the host answers its status document (default: nowhere)\n"
    "  --status-allow LIST    addresses and blocks that may read it (default 127.0.0.1,::1)\n"
    "  --trusted-proxy LIST   addresses and blocks of proxies whose X-Forwarded-For names\n"
    "                         the client's address (default: none)\n"
    "  --version              versions of tarn, Lua, SQLite and the HTTP parser\n"
    "  --help                 this text\n";

// Whether `option` is one the usage text lists with a value after it, so
// that a last argument without one is told apart from an unknown option.
bool takes_value(const std::string &option)
{
    std::string line = "\n  " + option + " ";
    const char *at = strstr(usage, line.c_str());
    return at && at[line.size()] >= 'A' && at[line.size()] <= 'Z';
}

[[noreturn]] void die(const std::string &message)
{
    tarn::log_message(tarn::Level::error, "%s", message.c_str());
    exit(2);
}

std::string executable_folder()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

long long number(const char *option, const char *text, long long low, long long high)
{
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno || end == text || *end || value < low || value > high)
        die(std::string("bad value for ") + option + ": " + text + " (" + std::to_string(low) + " to " +
            std::to_string(high) + ")");
    return value;
}

std::string nonempty(const char *option, const std::string &value)
{
    if (value.empty())
        die(std::string("empty value for ") + option);
    return value;
}

std::string request_path(const char *option, const std::string &value)
{
    if (value.empty() || value[0] != '/')
        die(std::string("bad value for ") + option + ": " + value + " (a path beginning with /)");
    return value;
}

void allow_list(const char *option, const std::string &value, std::vector<tarn::Network> &list)
{
    std::string error;
    if (!tarn::parse_networks(value, list, error))
        die(std::string("bad value for ") + option + ": " + error);
}

// Where tarn finds what it is not told: beside it in a build folder
// (build/tarn, build/lua.so, examples/site), or in the installed tree
// (bin/tarn, lib/tarn/lua.so, share/tarn/example), whose databases cannot
// live beside the program.
struct Defaults {
    std::string plugin, site, db_prefix;
};

Defaults defaults_from(const std::string &here)
{
    bool installed =
        access((here + "/lua.so").c_str(), F_OK) != 0 && access((here + "/../lib/tarn/lua.so").c_str(), F_OK) == 0;
    if (installed)
        return {here + "/../lib/tarn/lua.so", here + "/../share/tarn/example", "site-db/"};
    return {here + "/lua.so", here + "/../examples/site", here + "/site-db/"};
}

// Returns whether --version was asked for: it is answered once every
// option is read, so that it names the plugin that --plugin gives.
bool parse(int argc, char **argv, tarn::Site &site)
{
    int idle_timeout = 0;
    bool version = false;
    bool databases = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help") {
            fputs(usage, stdout);
            exit(0);
        }
        if (option == "--dev") {
            site.plugin_options.emplace_back("dev", "1");
            continue;
        }
        if (option == "--version") {
            version = true;
            continue;
        }
        std::string value;
        size_t eq = option.find('=');
        if (option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            die(takes_value(option) ? "missing value for " + option : "unknown option " + option + " (try --help)");
        }
        const char *o = option.c_str(), *v = value.c_str();
        if (option == "--bind")
            site.bind = value;
        else if (option == "--port")
            site.port = static_cast<int>(number(o, v, 0, 65535));
        else if (option == "--plugin")
            site.plugin_path = value;
        else if (option == "--name")
            site.name = value;
        else if (option == "--htdocs")
            site.htdocs = value;
        else if (option == "--config-base")
            site.config_base = value;
        else if (option == "--db-prefix")
            site.db_prefix = value;
        else if (option == "--threads")
            site.threads = static_cast<int>(number(o, v, 1, 4096));
        else if (option == "--queue")
            site.queue = static_cast<int>(number(o, v, 1, 1 << 20));
        else if (option == "--max-body")
            site.limits.max_body = static_cast<uint64_t>(number(o, v, 0, 1LL << 40));
        else if (option == "--max-fields")
            site.limits.max_fields = static_cast<size_t>(number(o, v, 1, 1 << 20));
        else if (option == "--timeout")
            site.timeout = static_cast<int>(number(o, v, 1, 86400));
        else if (option == "--idle-timeout")
            idle_timeout = static_cast<int>(number(o, v, 1, 86400));
        else if (option == "--ws-timeout")
            site.ws_timeout = static_cast<int>(number(o, v, 1, 86400));
        else if (option == "--max-streams")
            site.max_streams = static_cast<int>(number(o, v, 1, 1 << 20));
        else if (option == "--access-log")
            site.access_log_path = nonempty(o, value);
        else if (option == "--status-path")
            site.status_path = request_path(o, value);
        else if (option == "--status-allow")
            allow_list(o, value, site.status_allow);
        else if (option == "--trusted-proxy")
            allow_list(o, value, site.trusted_proxies);
        else if (option == "--db") {
            site.plugin_options.emplace_back("db", nonempty(o, value));
            databases = true;
        } else if (option == "--chunk-cache")
            site.plugin_options.emplace_back("chunk-cache", std::to_string(number(o, v, 0, 1LL << 40)));
        else
            die("unknown option " + option + " (try --help)");
    }
    site.idle_timeout = idle_timeout ? idle_timeout : site.timeout;
    // The plugin's waits on a database server end within --timeout too.
    if (databases)
        site.plugin_options.emplace_back("db-timeout", std::to_string(site.timeout));
    return version;
}

std::string existing_folder(const std::string &path)
{
    char real[PATH_MAX];
    struct stat st;
    if (!realpath(path.c_str(), real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
        die("no such folder: " + path);
    return real;
}

// The folder of the database prefix, made when missing (with its parents);
// the prefix comes back absolute.
std::string prepare_db_prefix(const std::string &prefix, std::string &folder)
{
    size_t slash = prefix.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : prefix.substr(0, slash);
    std::string file = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                die("cannot create folder " + part + ": " + strerror(errno));
        }
    }
    folder = existing_folder(dir);
    return (folder == "/" ? "" : folder) + "/" + file;
}

template <class T> T symbol(void *library, const char *name, const std::string &path)
{
    void *p = dlsym(library, name);
    if (!p)
        die("plugin " + path + " has no " + name);
    return reinterpret_cast<T>(p);
}

void load_plugin(tarn::Site &site)
{
    void *library = dlopen(site.plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        die("cannot load plugin " + site.plugin_path + ": " + dlerror());
    site.plugin.init = symbol<decltype(site.plugin.init)>(library, "__init_plugin__", site.plugin_path);
    site.plugin.handler = symbol<decltype(site.plugin.handler)>(library, "handler", site.plugin_path);
    site.plugin.pexit = symbol<decltype(site.plugin.pexit)>(library, "pexit", site.plugin_path);
    site.plugin.response_status =
        reinterpret_cast<decltype(site.plugin.response_status)>(dlsym(library, "__response_status__"));
    site.plugin.option = reinterpret_cast<decltype(site.plugin.option)>(dlsym(library, "__plugin_option__"));
}

// Hands the plugin the settings of the command line that are its own, in
// the order given.
void pass_options(const tarn::Site &site)
{
    for (const auto &[name, value] : site.plugin_options) {
        if (!site.plugin.option)
            die("plugin " + site.plugin_path + " takes no settings (it has no __plugin_option__), so no --" + name);
        // A connection string may hold a password: only its name is shown,
        // and the plugin logs why it refused it.
        std::string shown = name == "db" ? value.substr(0, value.find('=')) : value == "1" ? "" : value;
        if (!site.plugin.option(name.c_str(), value.c_str()))
            die("plugin " + site.plugin_path + " refused --" + name + (shown.empty() ? "" : " " + shown) +
                (name == "db" ? " (its log on standard output says why)" : ""));
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Taken first: the ready pipe of a process that this one replaces.
    tarn::Restart restart(argc, argv);
    // Stop signals and SIGUSR2 are read by the accepting thread from a
    // signalfd, and SIGUSR1 by the access log's writer from another; every thread
    // inherits the mask, so without an access log SIGUSR1 does nothing. A
    // client that goes away makes send fail rather than end the process.
    sigset_t host_signals;
    sigemptyset(&host_signals);
    sigaddset(&host_signals, SIGINT);
    sigaddset(&host_signals, SIGTERM);
    sigaddset(&host_signals, SIGUSR1);
    sigaddset(&host_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &host_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A request's large buffers (its body, the copies a script makes) are
    // mapped for themselves and unmapped when freed. Left to itself, glibc
    // raises this threshold after the first large free, and every later
    // large buffer stays in the pool of the worker thread that used it.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Every open stream holds a descriptor: take all the system allows.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    tarn::Site site;
    bool version = parse(argc, argv, site);
    Defaults defaults = defaults_from(executable_folder());
    if (site.plugin_path.empty())
        site.plugin_path = defaults.plugin;
    if (version) {
        fputs(tarn::version_text(site.plugin_path).c_str(), stdout);
        return 0;
    }
    if (site.htdocs.empty())
        site.htdocs = defaults.site + "/htdocs";
    if (site.config_base.empty())
        site.config_base = defaults.site + "/config";
    if (site.db_prefix.empty())
        site.db_prefix = defaults.db_prefix;
    if (site.status_allow.empty())
        allow_list("--status-allow", "127.0.0.1,::1", site.status_allow);
    if (site.name.empty() || site.name.find('/') != std::string::npos)
        die("bad plugin name: " + site.name);
    site.htdocs = existing_folder(site.htdocs);
    site.config_base = existing_folder(site.config_base);
    std::string db_folder;
    site.db_prefix = prepare_db_prefix(site.db_prefix, db_folder);
    load_plugin(site);

    tarn::Stats stats;
    site.stats = &stats;
    site.restart = &restart;
    std::string error;
    tarn::AccessLog access_log;
    if (!site.access_log_path.empty()) {
        if (!access_log.open(site.access_log_path, error))
            die(error);
        site.access_log = &access_log;
    }

    tarn::Server server(site);
    if (!server.listen(error))
        die(error);

    // Uploads wait beside the databases: a script keeps one with upload(),
    // a rename, which works only within one file system.
    std::string upload_template = db_folder + "/tarn-upload-XXXXXX";
    if (!mkdtemp(upload_template.data()))
        die("cannot create an upload folder in " + db_folder + ": " + strerror(errno));
    site.upload_folder = upload_template;

    site.plugin.init(site.name.c_str(), site.db_prefix.c_str(), site.htdocs.c_str(), site.config_base.c_str(), 0);
    pass_options(site);
    fflush(stdout);
    // Started only now, so that no start-up failure leaves its thread
    // running under exit.
    if (site.access_log)
        access_log.start();
    // Tools wait for this line as it stands: no stamp, no level.
    tarn::write_stderr("tarn: listening on " + server.url() + "\n");

    bool stopped = server.run();
    tarn::log_message(tarn::Level::info, "stopping");
    access_log.close();
    site.plugin.pexit();
    fflush(stdout);
    tk::remove_tree(site.upload_folder.c_str(), true);
    if (!stopped) {
        // Workers still inside the plugin: leave without running destructors
        // under their feet.
        tarn::log_message(tarn::Level::warn, "requests still running; leaving them");
        _exit(0);
    }
    return 0;
}
