#pragma once

#include <string_view>

// A CGIDIR that begins with "PROTECT" switches off the selection of CGI
// programs and Perl scripts by their extension. Only these 7 bytes count, so
// "PROTECTED" switches it off as well.
constexpr bool extension_selection_off(std::string_view cgidir) {
    return cgidir.starts_with("PROTECT");
}
