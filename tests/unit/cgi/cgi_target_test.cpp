#include "cgi/cgi_target.h"

#include "common/fixed_text.h"
#include "platform/conventions.h"
#include "startup/server_settings.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A document directory and a CGI directory in a fresh temporary directory,
// removed at the end of the test.
class CgiTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(base / "www");
        fs::create_directories(base / "cgi");
        copy_into(settings.WEBCGI, (base / "cgi").string());
        copy_into(settings.CGINAME, "--");
        copy_into(settings.CGIDIR, "ON");
    }

    // Creates `name` under `directory` of the fixture, with `contents`.
    void create_file(std::string_view directory, std::string_view name,
                     std::string_view contents = "") {
        fs::path path = base / directory / name;
        fs::create_directories(path.parent_path());
        std::ofstream file(path, std::ios::binary);
        file << contents;
    }

    std::string webcgi() const { return (base / "cgi").string(); }

    test_support::TempDirectory temp{"cgi_target"};
    fs::path base = temp.path();
    ServerSettings settings{};
};

// The local path the classification tests hand over with a Perl URL; no
// file is there, so the default interpreter runs it.
constexpr std::string_view absent_script = "/nonexistent/www/t.pl";
const std::string absent_script_command =
    std::string(platform::default_perl_interpreter) + " " + std::string(absent_script);

struct ClassifyCase {
    const char* name;
    std::string_view cgidir;
    std::string url;
    std::vector<std::string_view> cgi_files; // present in WEBCGI
    TargetKind kind;
    std::string command;
};

const std::string long_stem(200, 'a');
const std::string stem_of_123(123, 'b'); // name of exactly 127 characters
const std::string stem_of_124(124, 'b');

using enum TargetKind;

const ClassifyCase classify_cases[] = {
    {"protect_switches_off", "PROTECT", "/bbs.cgi", {"bbs.exe"}, static_file, ""},
    {"only_seven_bytes_count", "PROTECTED", "/bbs.cgi", {"bbs.exe"}, static_file, ""},
    {"protect_switches_off_perl", "PROTECT", "/x.pl", {"x.pl"}, static_file, ""},
    {"lower_case_protect_is_on", "protect", "/bbs.cgi", {"bbs.exe"}, cgi_program, "bbs.exe"},
    {"short_protect_is_on", "PROTEC", "/bbs.cgi", {"bbs.exe"}, cgi_program, "bbs.exe"},
    {"empty_cgidir_is_on", "", "/bbs.cgi", {"bbs.exe"}, cgi_program, "bbs.exe"},
    {"program_present", "ON", "/bbs.cgi?mode=list", {"bbs.exe"}, cgi_program, "bbs.exe"},
    {"program_missing", "ON", "/bbs.cgi", {}, static_file, ""},
    {"subdirectory_kept", "ON", "/tools/bbs.cgi", {"tools/bbs.exe"}, cgi_program, "tools/bbs.exe"},
    {"subdirectory_missing", "ON", "/tools/bbs.cgi", {"bbs.exe"}, static_file, ""},
    {"extension_case_significant", "ON", "/bbs.CGI", {"bbs.exe"}, static_file, ""},
    {"longer_extension_matches", "ON", "/bbs.cgix", {"bbs.exe"}, cgi_program, "bbs.exe"},
    {"first_dot_decides", "ON", "/docs.old/bbs.cgi", {"bbs.exe", "docs.exe"}, static_file, ""},
#ifndef _WIN32
    // A Windows name cannot hold a '?'.
    {"dot_in_query_counts", "ON", "/x?a.cgi", {"x?a.exe"}, cgi_program, "x?a.exe"},
#endif
    {"question_mark_no_wildcard", "ON", "/x?a.cgi", {"xza.exe"}, static_file, ""},
    {"first_character_skipped", "ON", "xbbs.cgi", {"bbs.exe"}, cgi_program, "bbs.exe"},
    // A script runs from the document directory, whatever WEBCGI holds.
    {"perl_name_present", "ON", "/x.pl", {"x.pl"}, perl_script, absent_script_command},
    {"perl_name_missing_stays_perl", "ON", "/x.pl?a=b", {}, perl_script, absent_script_command},
    {"longer_perl_extension", "ON", "/x.plx", {}, perl_script, absent_script_command},
    {"no_dot", "ON", "/bbs", {"bbs.exe"}, static_file, ""},
    {"root", "ON", "/", {}, static_file, ""},
    {"empty_url", "ON", "", {}, static_file, ""},
    {"html_is_static", "ON", "/index.html", {}, static_file, ""},
    // The program one level above WEBCGI exists, so a probe would find it.
    {"dot_dot_probes_nothing", "ON", "/../x.cgi", {"../x.exe"}, static_file, ""},
    {"dot_dot_perl_probes_nothing", "ON", "/../x.pl", {"../x.pl"}, static_file, ""},
    // The first dot comes before the ".." segment, so only the segment test
    // keeps these from naming a program that exists.
    {"dot_dot_after_program_name", "ON", "/bbs.cgi/../x", {"bbs.exe"}, static_file, ""},
    {"dot_dot_after_perl_name", "ON", "/x.pl/../y.pl", {"x.pl"}, static_file, ""},
    {"dot_dot_in_query_is_no_segment", "ON", "/bbs.cgi?../x", {"bbs.exe"}, cgi_program, "bbs.exe"},
    {"long_name_refused", "ON", "/" + long_stem + ".cgi", {}, refused, ""},
    {"long_perl_name_refused", "ON", "/" + long_stem + ".pl", {}, refused, ""},
    {"long_static_name_not_refused", "ON", "/" + long_stem + ".html", {}, static_file, ""},
    {"name_fills_field", "ON", "/" + stem_of_123 + ".cgi", {}, static_file, ""},
    {"name_one_past_field", "ON", "/" + stem_of_124 + ".cgi", {}, refused, ""},
    // The named application is told by the URL before its query, whatever its
    // first character and whether the selection by extension is on; a program
    // named app.exe takes the URL from it.
    {"named_application", "ON", "/app.cgi", {}, named_application, ""},
    {"named_application_with_query", "ON", "/app.cgi?q=1", {}, named_application, ""},
    {"named_application_any_first_character", "ON", "xapp.cgi", {}, named_application, ""},
    {"named_application_selection_off", "PROTECT", "/app.cgi", {"app.exe"}, named_application, ""},
    {"named_application_program_present", "ON", "/app.cgi", {"app.exe"}, cgi_program, "app.exe"},
    {"named_application_longer", "ON", "/app.cgix", {}, static_file, ""},
    {"named_application_path", "ON", "/app.cgi/x", {}, static_file, ""},
    {"named_application_case", "ON", "/APP.cgi", {}, static_file, ""},
};

TEST_F(CgiTargetTest, ClassifiesUrls) {
    for (const auto& c : classify_cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base / "cgi");
        fs::create_directories(base / "cgi");
        for (std::string_view file : c.cgi_files)
            create_file("cgi", file);
        copy_into(settings.CGIDIR, c.cgidir);

        RequestTarget target = classify_target(c.url, absent_script, false, settings);

        EXPECT_EQ(target.kind, c.kind);
        EXPECT_EQ(text_of(target.command), c.command);
    }
}

TEST_F(CgiTargetTest, RefusedPathIsNotProbed) {
    create_file("cgi", "bbs.exe");
    for (std::string_view url : {"/bbs.cgi", "/t.pl"}) {
        SCOPED_TRACE(url);
        RequestTarget target = classify_target(url, absent_script, true, settings);
        EXPECT_EQ(target.kind, TargetKind::static_file);
        EXPECT_EQ(text_of(target.command), "");
    }
}

struct PerlCase {
    const char* name;
    const char* first_bytes; // nullptr: no script file
    std::string_view interpreter;
};

const PerlCase perl_cases[] = {
    {"crlf_line", "#!/usr/bin/perl\r\nprint 1;\n", "/usr/bin/perl"},
    {"lf_line", "#!/usr/bin/perl\nprint 1;\n", "/usr/bin/perl"},
    {"no_line_end", "#!/usr/bin/perl", "/usr/bin/perl"},
    {"blank_and_options_kept", "#! perl -w\n", " perl -w"},
    {"bare_marker", "#!\n", ""},
    {"bare_marker_crlf", "#!\r\n", ""},
    {"bare_marker_alone", "#!", ""},
    // Bytes from 0x80 up count as control bytes at the line end.
    {"high_byte_before_line_feed", "#!/usr/bin/perl\x82\n", "/usr/bin/perl"},
    {"high_byte_at_end", "#!/usr/bin/perl\xE9", "/usr/bin/perl"},
    {"no_marker", "print 1;\n", platform::default_perl_interpreter},
    {"marker_not_first", " #!/usr/bin/perl\n", platform::default_perl_interpreter},
    {"empty_file", "", platform::default_perl_interpreter},
    {"missing_file", nullptr, platform::default_perl_interpreter},
};

TEST_F(CgiTargetTest, BuildsPerlCommands) {
    std::string script = (base / "www" / "t.pl").string();
    for (const auto& c : perl_cases) {
        SCOPED_TRACE(c.name);
        fs::remove(script);
        if (c.first_bytes)
            create_file("www", "t.pl", c.first_bytes);

        RequestTarget target = classify_target("/t.pl", script, false, settings);

        EXPECT_EQ(target.kind, TargetKind::perl_script);
        EXPECT_EQ(text_of(target.command), std::string(c.interpreter) + " " + script);
    }
}

TEST_F(CgiTargetTest, OverlongPerlCommandRefused) {
    // 254 bytes of this line are read: far more than the command may hold.
    create_file("www", "t.pl", "#!" + std::string(300, 'p') + "\n");
    RequestTarget target =
        classify_target("/t.pl", (base / "www" / "t.pl").string(), false, settings);
    EXPECT_EQ(target.kind, TargetKind::refused);
    EXPECT_EQ(text_of(target.command), "");
}

#ifndef _WIN32
// Reading a line from a FIFO would wait for a writer that never comes. A
// Windows program sees no FIFO.
TEST_F(CgiTargetTest, FifoScriptIsNotRead) {
    std::string script = (base / "www" / "t.pl").string();
    ASSERT_EQ(mkfifo(script.c_str(), 0600), 0);
    RequestTarget target = classify_target("/t.pl", script, false, settings);
    EXPECT_EQ(text_of(target.command), "perl " + script);
}
#endif

// The child runs in WEBCGI, so a script path relative to the server's
// directory is handed over with that directory in front.
TEST_F(CgiTargetTest, RelativeScriptPathMadeAbsolute) {
    fs::path relative = fs::relative(base / "www" / "t.pl", fs::current_path());
    if (relative.empty())
        GTEST_SKIP() << "no relative path from " << fs::current_path() << " to " << base
                     << " (another drive)";
    ASSERT_TRUE(relative.is_relative());
    create_file("www", "t.pl", "#!/usr/bin/perl\r\n");
    RequestTarget target = classify_target("/t.pl", relative.string(), false, settings);
    std::string expected = "/usr/bin/perl " + fs::current_path().string() +
                           platform::path_separator + relative.string();
    if (expected.size() <= 127) {
        EXPECT_EQ(target.kind, TargetKind::perl_script);
        EXPECT_EQ(text_of(target.command), expected);
    } else {
        EXPECT_EQ(target.kind, TargetKind::refused);
    }
}

// A path is one word of the command even when it holds blanks; an
// interpreter line and CGINAME are still split at blanks.
TEST_F(CgiTargetTest, CommandPartsKeepPathsWhole) {
    struct PartsCase {
        const char* name;
        std::string_view webcgi;
        std::string_view cginame;
        TargetKind kind;
        std::string_view command;
        std::string_view interpreter;
        std::string_view path;
        std::string_view arguments;
    };
    const PartsCase cases[] = {
        {"program", "/srv/cgi", "--", cgi_program, "tools/bbs.exe", "", "/srv/cgi/tools/bbs.exe",
         ""},
        {"program_blank_in_webcgi", "/srv/cgi bin", "--", cgi_program, "tools/bbs.exe", "",
         "/srv/cgi bin/tools/bbs.exe", ""},
        {"named_application", "/srv/cgi", "--", named_application, "", "", "/srv/cgi/--", ""},
        {"named_application_blank_in_webcgi", "/srv/cgi bin", "app.exe", named_application, "", "",
         "/srv/cgi bin/app.exe", ""},
        {"named_application_arguments", "/srv/cgi bin", "app.exe -x\ty", named_application, "", "",
         "/srv/cgi bin/app.exe", " -x\ty"},
        {"named_application_blank_first", "/cgi", " app.exe", named_application, "", "", "/cgi/",
         " app.exe"},
        {"perl", "/cgi", "--", perl_script, "/usr/bin/perl /www/t.pl", "/usr/bin/perl", "/www/t.pl",
         ""},
        {"perl_with_options", "/cgi", "--", perl_script, "/usr/bin/perl -w /www/my t.pl",
         "/usr/bin/perl -w", "/www/my t.pl", ""},
        {"perl_empty_interpreter", "/cgi", "--", perl_script, " /www/t.pl", "", "/www/t.pl", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        copy_into(settings.WEBCGI, c.webcgi);
        copy_into(settings.CGINAME, c.cginame);
        RequestTarget target{c.kind, {}, c.interpreter.empty() ? 1 : c.interpreter.size() + 1};
        copy_into(target.command, c.command);
        CgiCommand command = cgi_command(target, settings);
        // A program's path is WEBCGI, the platform's separator, its name.
        std::string path(c.path);
        if (c.kind != perl_script)
            path[c.webcgi.size()] = platform::path_separator;
        EXPECT_EQ(command.interpreter, c.interpreter);
        EXPECT_EQ(command.path, path);
        EXPECT_EQ(command.arguments, c.arguments);
    }
}

// The classification records where the script's path begins.
TEST_F(CgiTargetTest, PerlCommandKeepsScriptPathWhole) {
    create_file("my www", "t.pl", "#!/usr/bin/perl -w\n");
    std::string script = (base / "my www" / "t.pl").string();
    RequestTarget target = classify_target("/t.pl", script, false, settings);
    ASSERT_EQ(target.kind, TargetKind::perl_script);
    CgiCommand command = cgi_command(target, settings);
    EXPECT_EQ(command.interpreter, "/usr/bin/perl -w");
    EXPECT_EQ(command.path, script);
}

} // namespace
