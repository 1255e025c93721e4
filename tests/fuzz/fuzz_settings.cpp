// Takes the input as the whole settings file and reads it as the server does
// at start: its values, each warning about its text and its values, and the
// lines that name them. Besides the sanitizers' checks, it holds the reader to
// what the rest of the server relies on: every text setting stays terminated,
// and every warning is one line that names a line of the file, or none.

#include "startup/server_settings.h"
#include "startup/settings_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace {

void require_terminated(std::span<const char> field) {
    if (std::memchr(field.data(), '\0', field.size()) == nullptr)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SettingsFile file;
    file.state = SettingsFileState::read;
    file.contents.assign(reinterpret_cast<const char*>(data), size);
    ServerSettings settings = parse_settings(file.contents);
    for (std::span<const char> field :
         {std::span<const char>(settings.WEBROOT), std::span<const char>(settings.WEBCGI),
          std::span<const char>(settings.CGINAME), std::span<const char>(settings.CGIDIR),
          std::span<const char>(settings.LOGNAME), std::span<const char>(settings.ACCEPTIP_INNER),
          std::span<const char>(settings.ACCEPTIP_OUTER)})
        require_terminated(field);
    (void)cgi_time_limit_ms(settings);
    (void)handler_time_limit_ms(settings);

    auto lines = static_cast<int>(std::count(file.contents.begin(), file.contents.end(), '\n')) + 1;
    // The text and values only: the paths' checks ask the file system.
    for (const auto& warnings :
         {check_settings_text(file), check_setting_values(file.contents, settings)}) {
        for (const SettingsWarning& warning : warnings) {
            if (warning.line < 0 || warning.line > lines)
                __builtin_trap();
            std::string line = format_warning("httpd", "vostrel.ini", warning);
            if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
                __builtin_trap();
        }
    }
    (void)effective_settings_text(settings);
    return 0;
}
