// httpd-check: reads the settings file that httpd would read, by the same
// rules, and says what httpd would use and what it could not use as written.
// Run it before starting or restarting the server. It exits with 1 when the
// server could not serve: no document directory, or a port it cannot bind;
// or could not log: no log named, or one it cannot write.

#include "common/fixed_text.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "startup/server_settings.h"
#include "startup/settings_check.h"
#include "startup/settings_path.h"

#include <array>
#include <optional>
#include <string>

namespace {

constexpr std::string_view program = "httpd-check";

// Binds the port as the server would, and lets it go at once. Nothing when
// the port can be bound, else the system's reason.
std::optional<std::string> port_problem(std::uint16_t port) {
    if (platform::start_sockets() != 0)
        return std::string("the socket layer cannot be started");
    std::string reason;
    {
        platform::Socket socket = platform::open_tcp_socket();
        if (!socket.valid())
            reason = "no socket can be opened";
        else if (platform::bind_any(socket, port, &reason))
            reason.clear();
    }
    platform::stop_sockets();
    if (reason.empty())
        return std::nullopt;
    return reason;
}

} // namespace

// The arguments are ignored, as the server ignores its own: the check reads
// exactly what the server would read.
int main() {
    StartSettings start = read_start_settings();
    const ServerSettings& settings = start.settings;
    std::string report = startup_summary(program, text_of(start.path), start.file, settings);
    report += effective_settings_text(settings);
    for (const SettingsWarning& warning : settings_warnings(start.file, settings))
        report += format_warning(program, text_of(start.path), warning);

    bool can_serve = true;
    if (!document_directory_usable(settings)) {
        report += std::string(program) + ": error: WEBROOT " +
                  std::string(text_of(settings.WEBROOT)) +
                  " is not a directory; nothing could be served\n";
        can_serve = false;
    }
    std::uint16_t port = listening_port(settings);
    if (std::optional<std::string> problem = port_problem(port)) {
        report += std::string(program) + ": error: cannot bind port " + std::to_string(port) +
                  ": " + *problem + "\n";
        can_serve = false;
    }
    // A server that cannot log starts and serves, but every request leaves
    // no trace: the check fails, so that it is not started unnoticed.
    bool can_log = true;
    if (std::optional<std::string> problem = log_problem(settings)) {
        report +=
            std::string(program) + ": error: " + *problem + "; every record would be dropped\n";
        can_log = false;
    }
    if (!can_serve)
        report += std::string(program) + ": the server could not serve\n";
    else if (!can_log)
        report += std::string(program) + ": the server could serve, but log nothing\n";
    else
        report += std::string(program) + ": the server can start with these settings\n";
    platform::console_write(report);
    return can_serve && can_log ? 0 : 1;
}
