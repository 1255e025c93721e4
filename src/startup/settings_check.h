#pragma once

// What the server says about its settings: which file it read, what it uses,
// and each setting it cannot use as written. The server prints this at start,
// and the settings check prints it on demand, from the same rules.

#include "startup/server_settings.h"
#include "startup/settings_path.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The settings as the server reads them at start.
struct StartSettings {
    std::array<char, settings_path_size> path{}; // empty when none could be formed
    SettingsFile file;
    ServerSettings settings;
    // The start-up summary and each warning, with `program` in front: what
    // the server prints at start.
    std::string report(std::string_view program) const;
};

// Finds the settings file, reads it and parses it, as the server does at start.
StartSettings read_start_settings();

struct SettingsWarning {
    int line = 0; // the settings file's line it is about; 0 for none
    std::string text;
};

// The warnings that the file's text alone gives: unknown sections and keys,
// repeated ones, lines that set nothing, a byte order mark, a cut file. Only
// the first shown_line_warnings about lines are kept, then one that counts
// the rest.
inline constexpr std::size_t shown_line_warnings = 20;
std::vector<SettingsWarning> check_settings_text(const SettingsFile& file);

// The warnings about values that work but open more, or keep less, than a
// user usually means: LOGSWITCH 0, a WEBROOT at a root, an empty address
// prefix, a port number beyond 16 bits, a MAXTHREAD that serves nothing.
std::vector<SettingsWarning> check_setting_values(std::string_view contents,
                                                  const ServerSettings& settings);

// The warnings about what the file system says of the settings: directories
// that do not exist, a log that cannot be written.
std::vector<SettingsWarning> check_setting_paths(std::string_view contents,
                                                 const ServerSettings& settings);

// Why the server could write no record to the log the settings name (none
// named, or a file that cannot be written), or nothing when it could.
std::optional<std::string> log_problem(const ServerSettings& settings);

// All of the above, in the order of the file's lines; those about no line
// come last.
std::vector<SettingsWarning> settings_warnings(const SettingsFile& file,
                                               const ServerSettings& settings);

// True when the document directory exists; without it nothing can be served.
bool document_directory_usable(const ServerSettings& settings);

// One console line, ending in a line feed, for `warning` in the settings file
// at `settings_path`, led by `program` (the name of the program that speaks).
std::string format_warning(std::string_view program, std::string_view settings_path,
                           const SettingsWarning& warning);

// The console lines of the start: which settings file was read, or why none
// was, and the port, directories and log in use.
std::string startup_summary(std::string_view program, std::string_view settings_path,
                            const SettingsFile& file, const ServerSettings& settings);

// The settings in effect, as settings-file lines under their sections, all
// eleven keys.
std::string effective_settings_text(const ServerSettings& settings);
