// What the server and the settings check say about a settings file: the
// summary at start, a warning line for each setting that cannot be used as
// written, and a settings file that is read only when it is a regular file,
// at most 1 MiB of it, past a byte order mark.

#include "harness.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace blackbox {
namespace {

namespace fs = std::filesystem;

using SettingsTest = ServerTest;

// The settings file as the settings check names it: the check is a Linux
// program even where the server under test is the Windows build.
std::string check_settings_path(const Workspace& workspace) {
    return (workspace / "vostrel.ini").string();
}

// The two summary lines of a start with the settings file read.
std::string summary(const Workspace& workspace, std::uint16_t port,
                    const std::string& program = "httpd") {
    return program + ": settings file " + check_settings_path(workspace) + "\n" + program +
           ": port " + std::to_string(port) +
           ", documents htdocs, CGI programs cgi-bin, log httpd.log\n";
}

struct WarningCase {
    const char* name;
    std::string settings;              // "@PORT@" stands for the test's port
    std::vector<std::string> warnings; // "@PATH@" stands for the settings file
    // "@REASON@" in a warning stands for the system's reason: this on Linux.
    std::string_view posix_reason = {};
};

std::string substituted(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const std::string serving = "[SERVER]\nHTTPPORT=@PORT@\nLOGSWITCH=1\n";

const WarningCase warning_cases[] = {
    {"no_warning", serving, {}},
    {"typo_in_a_key",
     "[SERVER]\nHTTPPORT=@PORT@\nHTTPORT=1\nLOGSWITCH=1\n",
     {"@PATH@:3: unknown key HTTPORT in [SERVER]; it is not read"}},
    {"byte_order_mark_skipped_and_named",
     "\xEF\xBB\xBF" + serving,
     {"@PATH@:1: a UTF-8 byte order mark begins the file; it is skipped, but texts are used "
      "as their bytes, and Japanese texts must be Shift_JIS"}},
    {"unknown_section",
     "[WEB]\nWEBROOT=x\n" + serving,
     {"@PATH@:1: unknown section [WEB]; its keys are not read"}},
    {"key_in_another_section",
     serving + "WEBROOT=htdocs\n",
     {"@PATH@:4: WEBROOT in [SERVER] is not read; it belongs in [WWW]"}},
    {"repeated_key_and_section",
     serving + "HTTPPORT=1\n[server]\nMAXTHREAD=1\n",
     {"@PATH@:4: HTTPPORT again; only the first, on line 2, counts",
      "@PATH@:5: [SERVER] again; only the first, on line 1, is read"}},
    {"lines_that_set_nothing",
     "HTTPPORT=1\n" + serving + "MAXTHREAD\n",
     {"@PATH@:1: outside any section; it is not read",
      "@PATH@:5: no '=' on this line; it sets nothing"}},
    {"log_that_cannot_be_written",
     serving + "LOGNAME=no-such-directory/httpd.log\n",
     {"@PATH@:4: LOGNAME no-such-directory/httpd.log: cannot be written (@REASON@); every "
      "record is dropped"},
     "No such file or directory"},
    {"empty_log_name",
     serving + "LOGNAME=\n",
     {"@PATH@:4: LOGNAME is empty: no log is named; every record is dropped"}},
    {"log_switch_zero",
     "[SERVER]\nHTTPPORT=@PORT@\nLOGSWITCH=4096\n",
     {"@PATH@:3: LOGSWITCH 0: the log is renamed after every record; only the latest two "
      "records are kept"}},
    {"log_switch_zero_by_default",
     "[SERVER]\nHTTPPORT=@PORT@\n",
     {"LOGSWITCH 0 (default): the log is renamed after every record; only the latest two "
      "records are kept"}},
    {"root_document_directory",
     "[WWW]\nWEBROOT=/\n" + serving,
     {"@PATH@:2: WEBROOT /: a root directory; every file on it can be fetched"}},
    {"empty_address_prefix",
     "[SECURITY]\nACCEPTIP_OUTER=\n" + serving,
     {"@PATH@:2: ACCEPTIP_OUTER is empty; every client address is admitted"}},
    {"a_comment_is_part_of_a_value",
     "[WWW]\nWEBROOT=htdocs ; the pages\n" + serving,
     {"@PATH@:2: WEBROOT htdocs ; the pages: no such directory"}},
};

// Each mistake gets its own line naming the file, the line and what is wrong,
// and the server still serves.
TEST_F(SettingsTest, EachUnusableSettingGetsAWarningLine) {
    for (const auto& c : warning_cases) {
        SCOPED_TRACE(c.name);
        std::string text = substituted(c.settings, "@PORT@", std::to_string(port));
        workspace.write_settings_text(text);
        launch();
        ASSERT_TRUE(server->wait_listening(port)) << server->console();
        // The summary's two lines, whose port line names what is in use,
        // then the warnings.
        std::string lines = server->startup_lines();
        EXPECT_TRUE(lines.starts_with("httpd: settings file " + target::settings_path(workspace) +
                                      "\nhttpd: port " + std::to_string(port) + ", "))
            << lines;
        std::size_t second_end = lines.find('\n', lines.find('\n') + 1);
        // The defaults' own warnings, where the file leaves the document
        // directory to them, come first of those that name no line.
        std::vector<std::string> warnings = c.warnings;
        if (c.settings.find("[WWW]\nWEBROOT=") == std::string::npos) {
            std::vector<std::string> defaults = target::default_directory_warnings();
            auto first_without_line =
                std::find_if(warnings.begin(), warnings.end(), [](const std::string& warning) {
                    return !warning.starts_with("@PATH@:");
                });
            warnings.insert(first_without_line, defaults.begin(), defaults.end());
        }
        std::string reason = target::system_reason(lines, "cannot be written (", c.posix_reason,
                                                   "); every record is dropped");
        std::string expected;
        for (const std::string& warning : warnings)
            expected +=
                "httpd: warning: " +
                substituted(substituted(warning, "@PATH@", target::settings_path(workspace)),
                            "@REASON@", reason) +
                "\n";
        EXPECT_EQ(lines.substr(second_end + 1), expected);
        server.reset();
    }
}

TEST_F(SettingsTest, SummaryNamesFileAndWhatIsUsed) {
    workspace.write_settings_text("[WWW]\nWEBROOT=/\n[SERVER]\nHTTPPORT=" + std::to_string(port) +
                                  "\nLOGNAME=x.log\nLOGSWITCH=1\n");
    launch();
    ASSERT_TRUE(server->wait_listening(port)) << server->console();
    EXPECT_TRUE(server->startup_lines().starts_with(
        "httpd: settings file " + target::settings_path(workspace) + "\nhttpd: port " +
        std::to_string(port) + ", documents /, CGI programs " +
        target::default_directory("WEBCGI") + ", log x.log\n"))
        << server->console();
}

TEST_F(SettingsTest, MissingDocumentDirectoryIsNamed) {
    fs::remove(workspace / "htdocs");
    fs::remove(workspace / "cgi-bin");
    workspace.write_settings_text("[WWW]\nWEBROOT=nowhere\n" +
                                  substituted(serving, "@PORT@", std::to_string(port)));
    launch();
    ASSERT_TRUE(server->wait_listening(port)) << server->console();
    std::string path = target::settings_path(workspace);
    std::string cgi_directory = target::default_directory("WEBCGI");
    // A default directory that the removal above cannot take is there.
    std::string missing_cgi_directory =
        target::default_directories_removable()
            ? "httpd: warning: WEBCGI " + cgi_directory + " (default): no such directory\n"
            : "";
    EXPECT_EQ(server->startup_lines(),
              "httpd: settings file " + path + "\nhttpd: port " + std::to_string(port) +
                  ", documents nowhere, CGI programs " + cgi_directory +
                  ", log httpd.log\n"
                  "httpd: warning: " +
                  path + ":2: WEBROOT nowhere: no such directory\n" + missing_cgi_directory);
}

TEST_F(SettingsTest, NoSettingsFileIsSaid) {
    launch();
    // Port 8080 may be anybody's: only the start-up lines are looked at.
    ASSERT_TRUE(server->wait_console_contains("log httpd.log\n")) << server->console();
    EXPECT_EQ(server->startup_lines().substr(0, server->startup_lines().find('\n') + 1),
              "httpd: no settings file " + target::settings_path(workspace) +
                  "; every setting is its default\n");
}

// A FIFO in the settings file's place has no writer: reading it would block
// the start for ever.
TEST_F(SettingsTest, FifoAsSettingsFileCountsAsMissing) {
    ASSERT_EQ(::mkfifo((workspace / "vostrel.ini").c_str(), 0600), 0);
    launch();
    ASSERT_TRUE(server->wait_console_contains("log httpd.log\n")) << server->console();
    std::string path = target::settings_path(workspace);
    EXPECT_TRUE(server->startup_lines().starts_with(
        target::sees_fifos()
            ? "httpd: " + path + " is not a readable regular file; every setting is its default\n"
            : "httpd: no settings file " + path + "; every setting is its default\n"))
        << server->console();
}

TEST_F(SettingsTest, PortInUseGivesPortAndReason) {
    PortHolder holder(port);
    workspace.write_settings_text(substituted(serving, "@PORT@", std::to_string(port)));
    launch();
    const std::string prefix = "\nhttpd: cannot bind port " + std::to_string(port) + ": ";
    // The line is written whole: once its start is there, all of it is.
    ASSERT_TRUE(server->wait_console_contains(prefix)) << server->console();
    EXPECT_EQ(server->console_after_start(),
              "\n Error in Binding socket." + prefix +
                  target::system_reason(server->console(), prefix, "Address already in use") +
                  "\n");
    server->type("q");
    EXPECT_EQ(server->wait_exit(), std::optional<int>(0));
}

// The settings check, run as a user runs it: in the server's directory.
struct CheckRun {
    std::string output;
    int exit_code = -1;
};

CheckRun run_check(const Workspace& workspace) {
    CheckRun run;
    std::string command =
        "cd '" + workspace.path().string() + "' && '" HTTPD_CHECK_BINARY "' ignored arguments 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, count);
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string effective(std::uint16_t port, const std::string& webroot = "htdocs",
                      const std::string& cgidir = "PROTECT", const std::string& timeout = "60",
                      const std::string& log_switch = "1") {
    return "[WWW]\nWEBROOT=" + webroot +
           "\nWEBCGI=cgi-bin\n[SECURITY]\nCGINAME=--\nCGIDIR=" + cgidir +
           "\nACCEPTIP_INNER=127.0.0.1\nACCEPTIP_OUTER=127.0.0.1\n[SERVER]\nHTTPPORT=" +
           std::to_string(port) + "\nCGITIMEOUT=" + timeout +
           "\nMAXTHREAD=10\nLOGNAME=httpd.log\nLOGSWITCH=" + log_switch + "\n";
}

const std::string can_start = "httpd-check: the server can start with these settings\n";

TEST_F(SettingsTest, CheckIsSilentForTheExampleSite) {
    std::ifstream example(fs::path(SOURCE_FIXTURE_DIR).parent_path().parent_path() /
                          "examples/site/vostrel.ini");
    std::string text((std::istreambuf_iterator<char>(example)), std::istreambuf_iterator<char>());
    ASSERT_NE(text.find("HTTPPORT=8080\n"), std::string::npos);
    workspace.write_settings_text(
        substituted(text, "HTTPPORT=8080\n", "HTTPPORT=" + std::to_string(port) + "\n"));
    CheckRun run = run_check(workspace);
    EXPECT_EQ(run.output, summary(workspace, port, "httpd-check") +
                              effective(port, "htdocs", "OPEN", "10") + can_start);
    EXPECT_EQ(run.exit_code, 0);
}

TEST_F(SettingsTest, CheckFindsWhatTheServerWouldMeet) {
    std::string path = check_settings_path(workspace);
    std::string port_text = std::to_string(port);
    {
        SCOPED_TRACE("typo and byte order mark: warnings, and the server can start");
        workspace.write_settings_text("\xEF\xBB\xBF[SERVER]\nHTTPPORT=" + port_text +
                                      "\nHTTPORT=1\nLOGSWITCH=1\n");
        CheckRun run = run_check(workspace);
        EXPECT_EQ(run.output,
                  summary(workspace, port, "httpd-check") + effective(port) +
                      "httpd-check: warning: " + path +
                      ":1: a UTF-8 byte order mark begins the file; it is skipped, but texts "
                      "are used as their bytes, and Japanese texts must be Shift_JIS\n"
                      "httpd-check: warning: " +
                      path + ":3: unknown key HTTPORT in [SERVER]; it is not read\n" + can_start);
        EXPECT_EQ(run.exit_code, 0);
    }
    {
        SCOPED_TRACE("missing document directory: the server could not serve");
        workspace.write_settings_text("[WWW]\nWEBROOT=nowhere\n[SERVER]\nHTTPPORT=" + port_text +
                                      "\nLOGSWITCH=1\n");
        CheckRun run = run_check(workspace);
        EXPECT_EQ(run.output,
                  "httpd-check: settings file " + path + "\nhttpd-check: port " + port_text +
                      ", documents nowhere, CGI programs cgi-bin, log httpd.log\n" +
                      effective(port, "nowhere") + "httpd-check: warning: " + path +
                      ":2: WEBROOT nowhere: no such directory\n"
                      "httpd-check: error: WEBROOT nowhere is not a directory; nothing could "
                      "be served\nhttpd-check: the server could not serve\n");
        EXPECT_EQ(run.exit_code, 1);
    }
    {
        SCOPED_TRACE("port taken");
        workspace.write_settings_text("[SERVER]\nHTTPPORT=" + port_text + "\nLOGSWITCH=1\n");
        PortHolder holder(port);
        CheckRun run = run_check(workspace);
        EXPECT_EQ(run.output, summary(workspace, port, "httpd-check") + effective(port) +
                                  "httpd-check: error: cannot bind port " + port_text +
                                  ": Address already in use\n"
                                  "httpd-check: the server could not serve\n");
        EXPECT_EQ(run.exit_code, 1);
    }
}

// A log the server could not write to makes the check fail: the server would
// serve, and no request would leave a trace.
TEST_F(SettingsTest, CheckFailsForALogThatCannotBeWritten) {
    std::string path = check_settings_path(workspace);
    std::string port_text = std::to_string(port);
    struct Case {
        const char* name;
        std::string log_name;
        std::string warning;
        std::string error;
    };
    const Case cases[] = {
        {"empty", "", path + ":4: LOGNAME is empty: no log is named; every record is dropped",
         "LOGNAME is empty: no log is named; every record would be dropped"},
        {"in_a_missing_directory", "nowhere/httpd.log",
         path + ":4: LOGNAME nowhere/httpd.log: cannot be written (No such file or directory); "
                "every record is dropped",
         "LOGNAME nowhere/httpd.log: cannot be written (No such file or directory); every record "
         "would be dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace.write_settings_text("[SERVER]\nHTTPPORT=" + port_text +
                                      "\nLOGSWITCH=1\nLOGNAME=" + c.log_name + "\n");
        CheckRun run = run_check(workspace);
        std::string effective_text = effective(port);
        effective_text = substituted(effective_text, "LOGNAME=httpd.log", "LOGNAME=" + c.log_name);
        EXPECT_EQ(run.output, "httpd-check: settings file " + path + "\nhttpd-check: port " +
                                  port_text + ", documents htdocs, CGI programs cgi-bin, log " +
                                  c.log_name + "\n" + effective_text + "httpd-check: warning: " +
                                  c.warning + "\nhttpd-check: error: " + c.error +
                                  "\nhttpd-check: the server could serve, but log nothing\n");
        EXPECT_EQ(run.exit_code, 1);
    }
}

// A file of a million broken lines: the first few warnings and a count of
// the rest, a start as quick as any, and hardly more memory than a server
// with a short file uses, while it reads the file (no more than the file
// itself) and after. A stop asked for while the server starts is an orderly
// one.
TEST_F(SettingsTest, FloodOfBrokenLinesIsCountedNotPrinted) {
    workspace.write_settings_text("[SERVER]\nHTTPPORT=" + std::to_string(port) + "\nLOGSWITCH=1\n");
    launch();
    ASSERT_TRUE(server->wait_listening(port));
    // The memory the server holds now, and the most it has held (the peak
    // of the start, when the settings are read).
    auto memory_kib = [](int pid, const std::string& field) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with(field + ":"))
                return std::stoul(line.substr(field.size() + 1));
        return 0ul;
    };
    unsigned long plain_kib = target::windows() ? 0 : memory_kib(server->pid(), "VmRSS");
    unsigned long plain_peak_kib = target::windows() ? 0 : memory_kib(server->pid(), "VmHWM");
    server.reset();

    std::string text = "[SERVER]\nHTTPPORT=" + std::to_string(port) + "\nLOGSWITCH=1\n";
    while (text.size() < (1u << 20) - 2)
        text += "[\n";
    workspace.write_settings_text(text);
    std::size_t broken = (text.size() - text.find("[\n")) / 2;
    launch();
    // Reading a file of a million lines may take a sanitizer build on a busy
    // machine a while; the wait ends as soon as the server listens.
    ASSERT_TRUE(server->wait_listening(port, 60000ms)) << server->console().substr(0, 2000);
    std::string lines = server->startup_lines();
    std::size_t warnings = 0;
    for (std::size_t at = lines.find(": warning: "); at != std::string::npos;
         at = lines.find(": warning: ", at + 1))
        ++warnings;
    EXPECT_LE(warnings, 25u);
    EXPECT_NE(lines.find("httpd: warning: " + std::to_string(broken - 20) +
                         " more warnings about the settings file's lines are not shown\n"),
              std::string::npos)
        << lines.substr(0, 3000);
    if (!target::windows()) {
        EXPECT_LT(memory_kib(server->pid(), "VmRSS"), plain_kib + 4096);
        EXPECT_LT(memory_kib(server->pid(), "VmHWM"), plain_peak_kib + 16384);
    }

    // Stopped as soon as it has begun to read its settings.
    server.reset();
    std::filesystem::remove(workspace / "httpd.log");
    launch();
    ASSERT_TRUE(server->wait_console_contains("httpd: settings file"));
    ASSERT_EQ(::kill(server->pid(), target::stop_signals().front()), 0);
    EXPECT_EQ(server->wait_exit(), std::optional<int>(0));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{texts::start_banner, texts::stop_banner}));
}

// A stop that arrives while the server is still telling what it read (here
// held there: its console is a pipe that nobody reads yet, and the warnings
// fill it) is an orderly one once the start is through.
TEST_F(SettingsTest, StopWhileStartingIsOrderly) {
    if (target::windows())
        GTEST_SKIP() << "the console is held full through a POSIX pipe";
    std::string text = "[SERVER]\nHTTPPORT=" + std::to_string(port) + "\nLOGSWITCH=1\n";
    for (int i = 0; i < 20; ++i)
        text += "[" + std::string(8000, 'x') + "]\n";
    workspace.write_settings_text(text);
    int console[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    std::string directory = workspace.path().string();
    int pid = ::fork();
    if (pid == 0) {
        int none = ::open("/dev/null", O_RDWR);
        if (::chdir(directory.c_str()) != 0 || ::dup2(none, 0) < 0 || ::dup2(console[1], 1) < 0 ||
            ::dup2(none, 2) < 0)
            ::_exit(126);
        ::execl(HTTPD_BINARY, HTTPD_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(console[1]);
    ASSERT_GT(pid, 0);
    // The server waits for room in a full pipe.
    int capacity = ::fcntl(console[0], F_GETPIPE_SZ);
    EXPECT_TRUE(eventually(
        [&] {
            int waiting = 0;
            return ::ioctl(console[0], FIONREAD, &waiting) == 0 && waiting >= capacity;
        },
        5000ms));
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    std::string shown;
    char chunk[65536];
    for (ssize_t count; (count = ::read(console[0], chunk, sizeof chunk)) > 0;)
        shown.append(chunk, static_cast<std::size_t>(count));
    ::close(console[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(shown.starts_with("httpd: settings file")) << shown.substr(0, 200);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{texts::start_banner, texts::stop_banner}));
}

// Only the first MiB is read, and a device in the file's place is no file.
TEST_F(SettingsTest, CheckReadsAtMostOneMebibyteOfARegularFile) {
    std::string port_text = std::to_string(port);
    {
        SCOPED_TRACE("larger than 1 MiB");
        std::string text = "[SERVER]\nHTTPPORT=" + port_text + "\nLOGSWITCH=1\n";
        while (text.size() < (1u << 20))
            text += "; padding padding padding padding padding padding padding padding\n";
        text += "CGITIMEOUT=5\n";
        workspace.write_settings_text(text);
        CheckRun run = run_check(workspace);
        EXPECT_EQ(run.output, summary(workspace, port, "httpd-check") + effective(port) +
                                  "httpd-check: warning: the settings file is larger than 1 "
                                  "MiB; only its first MiB is read\n" +
                                  can_start);
    }
    {
        SCOPED_TRACE("a link to /dev/zero");
        fs::remove(workspace / "vostrel.ini");
        fs::create_symlink("/dev/zero", workspace / "vostrel.ini");
        CheckRun run = run_check(workspace);
        EXPECT_TRUE(run.output.starts_with("httpd-check: " + check_settings_path(workspace) +
                                           " is not a readable regular file; every setting is its "
                                           "default\n"))
            << run.output;
    }
}

} // namespace
} // namespace blackbox
