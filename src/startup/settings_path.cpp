#include "startup/settings_path.h"

#include "common/fixed_text.h"

namespace {

constexpr std::string_view settings_file_name = "vostrel.ini";

bool append_file_name(std::span<char> settings_path, char separator) {
    const char separator_text[] = {separator, '\0'};
    return append_into(settings_path, separator_text) &&
           append_into(settings_path, settings_file_name);
}

} // namespace

bool compose_settings_path(std::span<char> settings_path, std::string_view directory,
                           char separator) {
    clear_text(settings_path);
    return append_into(settings_path, directory) && append_file_name(settings_path, separator);
}

bool compose_service_settings_path(std::span<char> settings_path, std::string_view image_path,
                                   char separator) {
    // A service host registers its own executable quoted, followed by the
    // server's path as an argument, and that argument holds backslashes too:
    // only the quoted executable names the directory.
    std::string_view path = image_path;
    if (path.starts_with('"')) {
        path.remove_prefix(1);
        path = path.substr(0, path.find('"'));
    }
    if (std::size_t cut = path.rfind('\\'); cut != std::string_view::npos)
        path = path.substr(0, cut);
    clear_text(settings_path);
    return append_into(settings_path, path) && append_file_name(settings_path, separator);
}
