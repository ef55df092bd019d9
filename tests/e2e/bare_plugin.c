/* A plugin with only the three entry points every plugin has, and no
 * __plugin_option__: tarn loads it and serves with it, but refuses an
 * option that only a plugin taking settings can honour. */
#include <string.h>
#include <sys/socket.h>

__attribute__((visibility("default"))) void __init_plugin__(const char *name, const char *db_prefix,
                                                            const char *htdocs_dir, const char *config_base, int n)
{
    (void)name, (void)db_prefix, (void)htdocs_dir, (void)config_base, (void)n;
}

__attribute__((visibility("default"))) void handler(int client, const char *method, const char *path, void *request)
{
    static const char answer[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nbare plugin\n";
    (void)method, (void)path, (void)request;
    send(client, answer, strlen(answer), 0);
}

__attribute__((visibility("default"))) void pexit(void) {}
