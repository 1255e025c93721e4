/*
 * Checks how the path of vostrel.ini is built into a fixed-size buffer. compose_settings_path
 * appends the file name to a directory with the given separator. compose_service_settings_path
 * first takes that directory from a service's image path. Each call returns whether the result
 * fits, and only then is the buffer's text compared.
 */
#include "startup/settings_path.h"

#include "common/fixed_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

struct PathCase {
    const char* name;
    std::string input;
    bool fits;
    std::string expected;
};

// 499 directory bytes plus the 12-byte "/vostrel.ini" just fit; one more directory byte makes the
// call report failure.
const PathCase directory_cases[] = {
    {"directory", "/srv/web", true, "/srv/web/vostrel.ini"},
    {"no_directory", "", true, "/vostrel.ini"},
    {"fills_the_path", std::string(499, 'd'), true, std::string(499, 'd') + "/vostrel.ini"},
    {"one_byte_too_long", std::string(500, 'd'), false, ""},
};

TEST(ComposeSettingsPath, Cases) {
    for (const auto& c : directory_cases) {
        SCOPED_TRACE(c.name);
        std::array<char, settings_path_size> path{};
        ASSERT_EQ(compose_settings_path(path, c.input, '/'), c.fits);
        if (c.fits) {
            EXPECT_EQ(text_of(path), c.expected);
        }
    }
}

// When the image path starts with a quote, only the quoted part is searched for the last
// backslash, so later arguments never choose the directory; an unclosed quote runs to the end.
// Otherwise the whole string is searched, arguments included. With no backslash, the whole image
// part serves as the directory.
const PathCase service_cases[] = {
    {"cut_at_last_backslash", "C:\\srv\\web\\httpd.exe", true, "C:\\srv\\web\\vostrel.ini"},
    {"no_backslash", "httpd.exe", true, "httpd.exe\\vostrel.ini"},
    {"empty_image_path", "", true, "\\vostrel.ini"},
    {"quoted", "\"C:\\Program Files\\web\\httpd.exe\"", true,
     "C:\\Program Files\\web\\vostrel.ini"},
    {"quoted_with_argument", "\"C:\\a b\\httpd.exe\" -service", true, "C:\\a b\\vostrel.ini"},
    {"quote_without_partner", "\"C:\\web\\httpd.exe", true, "C:\\web\\vostrel.ini"},
    {"unquoted_blanks", "C:\\a b\\httpd.exe", true, "C:\\a b\\vostrel.ini"},
    // A service host started with the server's path as its argument: the
    // argument's backslashes must not decide the directory.
    {"quoted_host_with_path_argument", "\"C:\\srv\\web\\host.exe\" C:\\srv\\web\\httpd.exe", true,
     "C:\\srv\\web\\vostrel.ini"},
    {"quoted_argument_elsewhere", "\"C:\\hosts\\host.exe\" D:\\web\\httpd.exe -x", true,
     "C:\\hosts\\vostrel.ini"},
    {"quoted_without_backslash", "\"httpd.exe\" C:\\web\\x", true, "httpd.exe\\vostrel.ini"},
    {"empty_quotes", "\"\" C:\\web\\httpd.exe", true, "\\vostrel.ini"},
    {"unquoted_with_arguments", "C:\\web\\httpd.exe -a C:\\x\\y", true,
     "C:\\web\\httpd.exe -a C:\\x\\vostrel.ini"},
    // The value of a REG_EXPAND_SZ entry is used as stored.
    {"expandable_left_unexpanded", "%SystemDrive%\\web\\httpd.exe", true,
     "%SystemDrive%\\web\\vostrel.ini"},
    {"quoted_expandable", "\"%ProgramFiles%\\web\\httpd.exe\"", true,
     "%ProgramFiles%\\web\\vostrel.ini"},
    // A long executable name beyond the path's room still leaves a directory
    // that fits.
    {"long_name_after_cut", "C:\\web\\" + std::string(600, 'x'), true, "C:\\web\\vostrel.ini"},
    {"directory_too_long", std::string(500, 'd') + "\\httpd.exe", false, ""},
};

TEST(ComposeServiceSettingsPath, Cases) {
    for (const auto& c : service_cases) {
        SCOPED_TRACE(c.name);
        std::array<char, settings_path_size> path{};
        // Only the directory has to fit: a 600-byte file name is cut away first, while a 500-byte
        // directory fails.
        ASSERT_EQ(compose_service_settings_path(path, c.input, '\\'), c.fits);
        if (c.fits) {
            EXPECT_EQ(text_of(path), c.expected);
        }
    }
}

} // namespace
