/*
 * Checks the warnings produced about settings. check_setting_values judges the parsed values,
 * using the text they came from so each warning can carry its line. check_settings_text judges the
 * raw lines of a file. Cases cover which document directories count as a root, a port beyond 16
 * bits, a MAXTHREAD too small to serve, and the cap on warnings about lines.
 */
#include "common/fixed_text.h"
#include "startup/server_settings.h"
#include "startup/settings_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Which document directories open a whole drive or file system.
TEST(CheckSettingValues, RootDocumentDirectories) {
    struct RootCase {
        const char* webroot;
        bool warned;
    };
    // Only a bare root warns: a slash or backslash alone, doubled, followed by a dot, or after a
    // drive letter. A drive letter without a slash, relative paths and a digit before the colon do
    // not warn.
    constexpr RootCase cases[] = {
        {"/", true},        {"//", true},  {"/.", true},  {"c:\\", true},    {"C:/", true},
        {"\\", true},       {"c:", false}, {"./", false}, {"htdocs", false}, {"/srv", false},
        {"c:\\www", false}, {".", false},  {"", false},   {"..\\", false},   {"1:\\", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.webroot);
        ServerSettings settings = default_settings();
        // With a log switch size set, the cases expect no warning other than the one about the
        // directory.
        settings.log_switch_bytes = 1u << 20;
        ASSERT_TRUE(copy_into(settings.WEBROOT, c.webroot));
        // The text is empty, so the value has no line, and the warning marks it as (default).
        std::vector<SettingsWarning> warnings = check_setting_values("", settings);
        EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned && !warnings.empty()) {
            EXPECT_EQ(warnings[0].text,
                      "WEBROOT " + std::string(c.webroot) +
                          " (default): a root directory; every file on it can be fetched");
        }
    }
}

TEST(CheckSettingValues, PortAndSlots) {
    // A document directory of its own: the Windows build's default is a root.
    const std::string text = "[SERVER]\nHTTPPORT=70000\nMAXTHREAD=1\nLOGSWITCH=1\n"
                             "[WWW]\nWEBROOT=htdocs\n";
    ServerSettings settings = parse_settings(text);
    std::vector<SettingsWarning> warnings = check_setting_values(text, settings);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].line, 2);
    EXPECT_EQ(warnings[0].text, "HTTPPORT 70000: only its low 16 bits count; the port is 4464");
    EXPECT_EQ(warnings[1].line, 3);
    EXPECT_EQ(warnings[1].text,
              "MAXTHREAD 1: no connection is ever served; 2 serves one at a time");
}

// Warnings about lines stop at the first shown_line_warnings; the rest are
// counted in one, ahead of the warning about a cut file, which still comes.
TEST(CheckSettingsText, WarningsAboutLinesAreBounded) {
    struct Case {
        std::size_t broken;
        std::size_t shown;
        std::string count_text;
    };
    const Case cases[] = {
        {shown_line_warnings, shown_line_warnings, ""},
        {shown_line_warnings + 1, shown_line_warnings,
         "1 more warnings about the settings file's lines are not shown"},
        {100000, shown_line_warnings,
         std::to_string(100000 - shown_line_warnings) +
             " more warnings about the settings file's lines are not shown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.broken);
        SettingsFile file;
        file.state = SettingsFileState::read;
        file.cut = true;
        for (std::size_t i = 0; i < c.broken; ++i)
            file.contents += "[\n";
        std::vector<SettingsWarning> warnings = check_settings_text(file);
        // The shown line warnings, plus one counting warning when any are hidden, plus the closing
        // warning about the cut file.
        std::size_t expected = c.shown + (c.count_text.empty() ? 0 : 1) + 1;
        ASSERT_EQ(warnings.size(), expected);
        EXPECT_EQ(warnings[0].line, 1);
        EXPECT_EQ(warnings[c.shown - 1].line, static_cast<int>(c.shown));
        if (!c.count_text.empty()) {
            // The counting warning belongs to no line, so its line is 0.
            EXPECT_EQ(warnings[c.shown].line, 0);
            EXPECT_EQ(warnings[c.shown].text, c.count_text);
        }
        EXPECT_EQ(warnings.back().text,
                  "the settings file is larger than 1 MiB; only its first MiB is read");
    }
}

} // namespace
