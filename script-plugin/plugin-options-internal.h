// The settings that the host passes through __plugin_option__, as the
// plugin's parts read them. Internal to the plugin.
#ifndef TK_PLUGIN_OPTIONS_INTERNAL_H
#define TK_PLUGIN_OPTIONS_INTERNAL_H

namespace tk::options {

// True once the host has passed "dev" "1": a failing script's error and
// traceback go to the client (when it has been sent nothing) and to the
// log with the request.
bool dev();

// Waits `seconds` (not negative) or until the host says it is stopping,
// whichever comes first: true when the whole time passed, false at once
// when the host is stopping already. Holds nothing that the caller must
// release, and raises nothing.
bool sleep_unless_stopping(double seconds);

} // namespace tk::options

#endif
