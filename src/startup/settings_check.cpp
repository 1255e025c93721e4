#include "startup/settings_check.h"

#include "common/ascii.h"
#include "common/fixed_text.h"
#include "common/joined.h"
#include "platform/file.h"
#include "startup/ini_lines.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <type_traits>

namespace {

// A key the reader looks up, paired with the one section it is read from.
struct KnownKey {
    std::string_view section;
    std::string_view key;
};

// The keys parse_settings reads, each in its section; no key name repeats, so known_key can find
// an entry by name alone.
constexpr std::array<KnownKey, 11> known_keys = {{
    {"WWW", "WEBROOT"},
    {"WWW", "WEBCGI"},
    {"SECURITY", "CGINAME"},
    {"SECURITY", "CGIDIR"},
    {"SECURITY", "ACCEPTIP_INNER"},
    {"SECURITY", "ACCEPTIP_OUTER"},
    {"SERVER", "HTTPPORT"},
    {"SERVER", "CGITIMEOUT"},
    {"SERVER", "MAXTHREAD"},
    {"SERVER", "LOGNAME"},
    {"SERVER", "LOGSWITCH"},
}};

constexpr std::array<std::string_view, 3> known_sections = {"WWW", "SECURITY", "SERVER"};

// Returns the table's own spelling of a name matched in any case, e.g. "[server]" gives "SERVER",
// so later comparisons with entry->section can be exact.
std::optional<std::string_view> known_section(std::string_view name) {
    for (std::string_view section : known_sections)
        if (equal_ignoring_ascii_case(name, section))
            return section;
    return std::nullopt;
}

// Matches by key name alone, in any case; the entry's section tells where the key has to stand to
// be read. Null for a name not in the table.
const KnownKey* known_key(std::string_view name) {
    for (const KnownKey& entry : known_keys)
        if (equal_ignoring_ascii_case(name, entry.key))
            return &entry;
    return nullptr;
}

std::string_view without_byte_order_mark(std::string_view contents) {
    if (contents.starts_with(ini::utf8_byte_order_mark))
        contents.remove_prefix(ini::utf8_byte_order_mark.size());
    return contents;
}

// The line that sets `key` as the reader takes it (the first key of that
// name in the first section of its name), or 0 when the default holds.
int line_of(std::string_view contents, std::string_view key) {
    // `key` must be one of known_keys: entry is used below without a check.
    const KnownKey* entry = known_key(key);
    contents = without_byte_order_mark(contents);
    bool in_section = false;
    bool section_seen = false;
    // Every line is counted, including blank and comment lines, so the numbers match what an
    // editor shows.
    for (int number = 1; !contents.empty(); ++number) {
        std::string_view line = ini::trim(ini::next_line(contents));
        if (line.empty() || line.front() == ';')
            continue;
        if (std::optional<std::string_view> name = ini::section_name(line)) {
            // As in find_value, any section line after the wanted section was entered ends the
            // search, so a later section of the same name never sets the key.
            if (section_seen)
                return 0;
            in_section = equal_ignoring_ascii_case(*name, entry->section);
            section_seen = in_section;
            continue;
        }
        std::size_t equals = line.find('=');
        if (in_section && equals != std::string_view::npos &&
            equal_ignoring_ascii_case(ini::trim(line.substr(0, equals)), key))
            return number;
    }
    return 0;
}

// "KEY value" as a warning names a setting: with "(default)" when no line
// sets it.
std::string setting_named(std::string_view contents, std::string_view key, std::string_view value,
                          int& line) {
    // `line` is an out-parameter: the line found, or 0 when the default holds.
    line = line_of(contents, key);
    std::string text(key);
    text += ' ';
    text += value;
    if (line == 0)
        text += " (default)";
    return text;
}

// Keeps every warning; check_settings_text's capped lambda of the same name hides it there, which
// is why that function calls ::warn.
void warn(std::vector<SettingsWarning>& warnings, int line, std::string text) {
    warnings.push_back({line, std::move(text)});
}

// A directory that holds every file of its drive or of the system: "/",
// "c:\", "\" and the like.
bool is_root_directory(std::string_view path) {
    // A drive letter such as "c:" is dropped first, so "c:\" and "\" are judged alike.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        path.remove_prefix(2);
    if (path.empty() || (path.front() != '/' && path.front() != '\\'))
        return false;
    // Only separators and dots may follow: "/", "c:\.", "/./" and "/.." count as roots; "/srv"
    // does not.
    return path.find_first_not_of("/\\.") == std::string_view::npos;
}

std::string text_setting(std::span<const char> field) {
    return std::string(text_of(field));
}

} // namespace

std::vector<SettingsWarning> check_settings_text(const SettingsFile& file) {
    std::vector<SettingsWarning> warnings;
    // A file that was not read has no lines to judge; startup_summary reports its state.
    if (file.state != SettingsFileState::read)
        return warnings;
    // A file of a million broken lines would otherwise print a million
    // warnings and hold them all at once: the first few tell the operator
    // what is wrong, a count tells how much.
    // The text of a warning that is not kept is never made: `text` is a
    // literal or what makes the text.
    std::size_t not_shown = 0;
    // Counting goes on past shown_line_warnings so the total can be reported. `text` may be a
    // callable, called only when the warning is kept, so dropped warnings never build a string.
    auto warn = [&not_shown](std::vector<SettingsWarning>& kept, int line, const auto& text) {
        if (kept.size() >= shown_line_warnings) {
            ++not_shown;
            return;
        }
        if constexpr (std::is_invocable_v<decltype(text)>)
            kept.push_back({line, text()});
        else
            kept.push_back({line, std::string(text)});
    };
    std::string_view contents = file.contents;
    if (contents.starts_with(ini::utf8_byte_order_mark)) {
        contents.remove_prefix(ini::utf8_byte_order_mark.size());
        warn(warnings, 1,
             "a UTF-8 byte order mark begins the file; it is skipped, but texts are used as "
             "their bytes, and Japanese texts must be Shift_JIS");
    }

    // Where each section and key was first seen, as the reader counts them.
    std::array<int, known_sections.size()> section_lines{};
    // Zero means not yet seen; line numbers start at 1, so 0 is free to mean that.
    std::array<int, known_keys.size()> key_lines{};
    std::optional<std::string_view> section; // the known section the line is in
    bool section_read = false;               // the reader reads that section
    bool in_unknown = false;                 // inside an unknown section
    for (int number = 1; !contents.empty(); ++number) {
        std::string_view line = ini::trim(ini::next_line(contents));
        if (line.empty() || line.front() == ';')
            continue;
        if (std::optional<std::string_view> name = ini::section_name(line)) {
            section = known_section(*name);
            in_unknown = !section;
            // section_read becomes true only for the first header of a known section, so keys
            // under a repeated header are skipped without warnings of their own; the repeat's
            // warning covers them.
            section_read = false;
            if (!section) {
                warn(warnings, number, [&] {
                    return joined({"unknown section [", *name, "]; its keys are not read"});
                });
                continue;
            }
            // The view in `section` comes from known_sections itself, so find compares it to its
            // own entry. Its index is shared with section_lines.
            std::size_t index = static_cast<std::size_t>(
                std::find(known_sections.begin(), known_sections.end(), *section) -
                known_sections.begin());
            if (section_lines[index] != 0) {
                warn(warnings, number, [&] {
                    return joined({"[", *section, "] again; only the first, on line ",
                                   std::to_string(section_lines[index]), ", is read"});
                });
                continue;
            }
            section_lines[index] = number;
            section_read = true;
            continue;
        }
        // Keys in an unknown section get no warning each; the section line's warning already says
        // they are not read.
        if (in_unknown)
            continue;
        std::size_t equals = line.find('=');
        // No section line yet: `section` is empty and in_unknown is false, so this is a line
        // before the first header.
        if (!section) {
            warn(warnings, number, "outside any section; it is not read");
            continue;
        }
        if (!section_read)
            continue;
        if (equals == std::string_view::npos) {
            warn(warnings, number, "no '=' on this line; it sets nothing");
            continue;
        }
        std::string_view key = ini::trim(line.substr(0, equals));
        const KnownKey* entry = known_key(key);
        auto in_section = [&] { return joined({" in [", *section, "]"}); };
        if (!entry) {
            warn(warnings, number, [&] {
                return joined({"unknown key ", key, in_section(), "; it is not read"});
            });
            continue;
        }
        // Both views come from the tables, so an exact compare is enough. E.g. "WEBROOT=x" under
        // [SERVER] gives "WEBROOT in [SERVER] is not read; it belongs in [WWW]".
        if (entry->section != *section) {
            warn(warnings, number, [&] {
                return std::string(entry->key) + in_section() + " is not read; it belongs in [" +
                       std::string(entry->section) + "]";
            });
            continue;
        }
        // The pointer difference is the entry's position in known_keys, which key_lines shares.
        std::size_t index = static_cast<std::size_t>(entry - known_keys.data());
        if (key_lines[index] != 0) {
            warn(warnings, number, [&] {
                return std::string(entry->key) + " again; only the first, on line " +
                       std::to_string(key_lines[index]) + ", counts";
            });
            continue;
        }
        key_lines[index] = number;
    }
    if (not_shown != 0)
        ::warn(warnings, 0,
               std::to_string(not_shown) +
                   " more warnings about the settings file's lines are not shown");
    if (file.cut)
        ::warn(warnings, 0, "the settings file is larger than 1 MiB; only its first MiB is read");
    return warnings;
}

std::vector<SettingsWarning> check_setting_values(std::string_view contents,
                                                  const ServerSettings& settings) {
    std::vector<SettingsWarning> warnings;
    int line = 0;
    std::string setting;

    std::string webroot = text_setting(settings.WEBROOT);
    if (is_root_directory(webroot)) {
        setting = setting_named(contents, "WEBROOT", webroot, line);
        warn(warnings, line, setting + ": a root directory; every file on it can be fetched");
    }
    for (auto [key, field] : {std::pair{"ACCEPTIP_INNER", &settings.ACCEPTIP_INNER},
                              std::pair{"ACCEPTIP_OUTER", &settings.ACCEPTIP_OUTER}}) {
        if (text_of(*field).empty()) {
            // The returned text is not used; the call only sets `line` for the empty value.
            setting = setting_named(contents, key, "", line);
            warn(warnings, line, std::string(key) + " is empty; every client address is admitted");
        }
    }
    // Port 0 and values beyond 16 bits are both flagged; e.g. 70000 & 0xFFFF gives port 4464.
    if (settings.HTTPPORT < 1 || settings.HTTPPORT > 65535) {
        setting = setting_named(contents, "HTTPPORT", std::to_string(settings.HTTPPORT), line);
        warn(warnings, line,
             setting + ": only its low 16 bits count; the port is " +
                 std::to_string(listening_port(settings)));
    }
    // Only the value 1 is checked here; the warning's text states its effect.
    if (settings.MAXTHREAD == 1) {
        setting = setting_named(contents, "MAXTHREAD", "1", line);
        warn(warnings, line, setting + ": no connection is ever served; 2 serves one at a time");
    }
    // Zero also comes from LOGSWITCH=4096: 4096 << 20 is 2^32, which wraps to 0 in 32 bits, and
    // the warning then shows "LOGSWITCH 0".
    if (settings.log_switch_bytes == 0) {
        setting = setting_named(contents, "LOGSWITCH", "0", line);
        warn(warnings, line,
             setting + ": the log is renamed after every record; only the latest two records "
                       "are kept");
    }
    return warnings;
}

// The same LOGNAME checks as check_setting_paths, returned as one message or nothing.
std::optional<std::string> log_problem(const ServerSettings& settings) {
    std::string log_name = text_setting(settings.LOGNAME);
    if (log_name.empty())
        return std::string("LOGNAME is empty: no log is named");
    if (std::optional<std::string> problem = platform::log_file_problem(log_name.c_str()))
        return "LOGNAME " + log_name + ": cannot be written (" + *problem + ")";
    return std::nullopt;
}

std::vector<SettingsWarning> check_setting_paths(std::string_view contents,
                                                 const ServerSettings& settings) {
    std::vector<SettingsWarning> warnings;
    int line = 0;
    for (auto [key, field] :
         {std::pair{"WEBROOT", &settings.WEBROOT}, std::pair{"WEBCGI", &settings.WEBCGI}}) {
        std::string path = text_setting(*field);
        // An empty path is judged by is_directory like any other.
        if (!platform::is_directory(path.c_str())) {
            std::string setting = setting_named(contents, key, path, line);
            warn(warnings, line, setting + ": no such directory");
        }
    }
    std::string log_name = text_setting(settings.LOGNAME);
    // The setting's text is not needed here, so only its line is looked up.
    if (log_name.empty()) {
        line = line_of(contents, "LOGNAME");
        warn(warnings, line, "LOGNAME is empty: no log is named; every record is dropped");
    } else if (std::optional<std::string> problem = platform::log_file_problem(log_name.c_str())) {
        std::string setting = setting_named(contents, "LOGNAME", log_name, line);
        warn(warnings, line,
             setting + ": cannot be written (" + *problem + "); every record is dropped");
    }
    return warnings;
}

std::vector<SettingsWarning> settings_warnings(const SettingsFile& file,
                                               const ServerSettings& settings) {
    std::vector<SettingsWarning> warnings = check_settings_text(file);
    // Both checks share one signature, so they are walked as a list of function pointers.
    for (auto* more : {&check_setting_values, &check_setting_paths})
        for (SettingsWarning& warning : more(file.contents, settings))
            warnings.push_back(std::move(warning));
    // Those about a line in the order of the lines, the others behind them.
    std::stable_sort(warnings.begin(), warnings.end(),
                     [](const SettingsWarning& left, const SettingsWarning& right) {
                         auto order = [](int line) { return line == 0 ? 1 << 30 : line; };
                         return order(left.line) < order(right.line);
                     });
    return warnings;
}

bool document_directory_usable(const ServerSettings& settings) {
    return platform::is_directory(text_setting(settings.WEBROOT).c_str());
}

std::string format_warning(std::string_view program, std::string_view settings_path,
                           const SettingsWarning& warning) {
    std::string text(program);
    text += ": warning: ";
    // E.g. "prog: warning: path:12: text"; a file-wide warning leaves out the path and line.
    if (warning.line != 0) {
        text += settings_path;
        text += ':';
        text += std::to_string(warning.line);
        text += ": ";
    }
    text += warning.text;
    text += '\n';
    return text;
}

std::string startup_summary(std::string_view program, std::string_view settings_path,
                            const SettingsFile& file, const ServerSettings& settings) {
    std::string text(program);
    std::string path(settings_path);
    switch (file.state) {
    case SettingsFileState::read:
        text += ": settings file " + path + "\n";
        break;
    case SettingsFileState::missing:
        // read_start_settings clears the path when it cannot be formed, and the state then stays
        // missing, so an empty path tells that case apart.
        text += path.empty() ? std::string(": the settings file's path is too long")
                             : ": no settings file " + path;
        text += "; every setting is its default\n";
        break;
    case SettingsFileState::not_regular:
        text += ": " + path + " is not a readable regular file; every setting is its default\n";
        break;
    case SettingsFileState::unreadable:
        text += ": " + path + " cannot be read; every setting is its default\n";
        break;
    }
    text += std::string(program) + ": port " + std::to_string(listening_port(settings)) +
            ", documents " + text_setting(settings.WEBROOT) + ", CGI programs " +
            text_setting(settings.WEBCGI) + ", log " + text_setting(settings.LOGNAME) + "\n";
    return text;
}

// Writes the settings in effect back in the file's layout, one section after another.
std::string effective_settings_text(const ServerSettings& settings) {
    std::string text;
    text += "[WWW]\n";
    text += "WEBROOT=" + text_setting(settings.WEBROOT) + "\n";
    text += "WEBCGI=" + text_setting(settings.WEBCGI) + "\n";
    text += "[SECURITY]\n";
    text += "CGINAME=" + text_setting(settings.CGINAME) + "\n";
    text += "CGIDIR=" + text_setting(settings.CGIDIR) + "\n";
    text += "ACCEPTIP_INNER=" + text_setting(settings.ACCEPTIP_INNER) + "\n";
    text += "ACCEPTIP_OUTER=" + text_setting(settings.ACCEPTIP_OUTER) + "\n";
    text += "[SERVER]\n";
    text += "HTTPPORT=" + std::to_string(settings.HTTPPORT) + "\n";
    text += "CGITIMEOUT=" + std::to_string(settings.CGITIMEOUT) + "\n";
    text += "MAXTHREAD=" + std::to_string(settings.MAXTHREAD) + "\n";
    text += "LOGNAME=" + text_setting(settings.LOGNAME) + "\n";
    // Back to megabytes; a LOGSWITCH of 4096 was stored as 0 and is shown as 0.
    text += "LOGSWITCH=" + std::to_string(settings.log_switch_bytes >> 20) + "\n";
    return text;
}

StartSettings read_start_settings() {
    StartSettings start;
    // When no path can be formed, `file` keeps its defaults: state missing and empty contents.
    if (locate_settings_file(start.path))
        start.file = load_settings_file(start.path.data());
    else
        clear_text(start.path);
    // Parsed in every case: empty contents give the defaults, as a missing file does.
    start.settings = parse_settings(start.file.contents);
    return start;
}

// The warnings come after the summary, each marked with the path shown in the summary, which is
// empty when no path could be formed.
std::string StartSettings::report(std::string_view program) const {
    std::string_view shown = text_of(path);
    std::string text = startup_summary(program, shown, file, settings);
    for (const SettingsWarning& warning : settings_warnings(file, settings))
        text += format_warning(program, shown, warning);
    return text;
}
