#include "startup/settings_path.h"

#include "common/fixed_text.h"
#include "platform/conventions.h"
#include "platform/process.h"

#include <array>
#include <optional>
#include <string>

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

bool locate_settings_file(std::span<char> settings_path) {
    if (std::optional<std::string> image_path = platform::service_image_path())
        return compose_service_settings_path(settings_path, *image_path, platform::path_separator);
    // A directory that cannot be had within its limit counts as empty, which
    // leaves the file name alone below the root.
    std::array<char, settings_directory_size> directory{};
    if (!platform::current_directory(directory))
        clear_text(directory);
    return compose_settings_path(settings_path, text_of(directory), platform::path_separator);
}
