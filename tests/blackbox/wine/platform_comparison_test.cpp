// The Windows build and the Linux build, side by side over the same raw
// requests: their replies and access lines are the same bytes except where
// the README says that the platforms differ. Each difference is stated once,
// here, next to the case that shows it.

#include "../harness.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace blackbox {
namespace {

std::filesystem::path windows_fixture(const char* name) {
    const char* directory = std::getenv("HTTPD_WIN_FIXTURE_DIR");
    return std::filesystem::path(directory ? directory : ".") / name;
}

// HTTPD_BINARY and HTTPD_LAUNCHER name the Windows build; while this lives,
// they are taken away, so that a server started meanwhile is the Linux build
// that the test binary was built with.
class LinuxBuildChosen {
public:
    LinuxBuildChosen() {
        for (const char* name : {"HTTPD_BINARY", "HTTPD_LAUNCHER"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? value : "");
            ::unsetenv(name);
        }
    }
    ~LinuxBuildChosen() {
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    LinuxBuildChosen(const LinuxBuildChosen&) = delete;
    LinuxBuildChosen& operator=(const LinuxBuildChosen&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// One server with the compared site: two files, the example form handler
// (binary mode) and a plain stdio program (text mode where there is one).
struct Site {
    Site(const std::filesystem::path& form, const std::filesystem::path& stdio_program) {
        workspace.make_directory("htdocs");
        workspace.make_directory("cgi-bin");
        workspace.write_file("htdocs/index.html", "<p>hello</p>\r\n");
        workspace.write_file("htdocs/logo.gif", std::string("GIF89a\0\x1a\r\n\xff", 11));
        std::filesystem::copy_file(form, workspace / "cgi-bin/form.exe");
        std::filesystem::copy_file(stdio_program, workspace / "cgi-bin/stdio.exe");
        workspace.write_settings(
            {{"WWW", {{"WEBROOT", "htdocs"}, {"WEBCGI", "cgi-bin"}}},
             {"SECURITY", {{"CGIDIR", "OPEN"}}},
             {"SERVER",
              {{"HTTPPORT", std::to_string(port)}, {"LOGSWITCH", "100"}, {"CGITIMEOUT", "10"}}}});
        server = std::make_unique<ServerProcess>(workspace.path());
        EXPECT_TRUE(server->wait_listening(port, 10000ms)) << server->console();
    }

    std::string reply(const std::string& request) {
        return request_reply(port, request, "127.0.0.1", 20000ms).bytes;
    }

    Workspace workspace;
    std::uint16_t port = free_loopback_port();
    std::unique_ptr<ServerProcess> server;
};

const std::string body_with_line_ends = "m=a%0D%0Ab%1Ac"; // decoded: "m=a\r\nb\x1a" "c"

struct Exchange {
    const char* name;
    std::string request;
};

const Exchange exchanges[] = {
    {"text_file", "GET /index.html HTTP/1.0\r\n\r\n"},
    {"image_file", "GET /logo.gif HTTP/1.0\r\n\r\n"},
    {"missing_file", "GET /missing.html HTTP/1.0\r\n\r\n"},
    {"refused_method", "PUT /index.html HTTP/1.0\r\n\r\n"},
    {"body_too_large", "POST /form.cgi HTTP/1.0\r\nContent-Length: 5000\r\n\r\n"},
    {"binary_mode_program",
     "POST /form.cgi HTTP/1.0\r\nContent-Length: 22\r\n\r\nmessage=" + body_with_line_ends},
    {"binary_mode_program_query", "GET /form.cgi?message=x HTTP/1.0\r\n\r\n"},
    {"text_mode_program",
     "POST /stdio.cgi HTTP/1.0\r\nContent-Length: 14\r\n\r\n" + body_with_line_ends},
};

// What a stdio program in text mode does to its bytes on Windows, as the README
// describes it: its input's CR LF arrives as LF and a 0x1A ends it, and every
// line feed it writes leaves as CR LF, so its "\r\n" becomes "\r\r\n".
std::string linux_reply_in_text_mode(const std::string& reply) {
    std::size_t head_end = reply.find("Connection: Keep-Alive\r\n");
    if (head_end == std::string::npos)
        return reply;
    head_end += std::string("Connection: Keep-Alive\r\n").size();
    std::string output = reply.substr(head_end);
    std::size_t input_start = output.find("stdin=") + 6;
    std::string input = output.substr(input_start, output.size() - input_start - 2);
    input = input.substr(0, input.find('\x1a'));
    std::string read;
    for (std::size_t i = 0; i < input.size(); ++i)
        if (!(input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n'))
            read.push_back(input[i]);
    std::string written;
    for (char c : "Content-type: text/html\r\n\r\nstdin=" + read + "\r\n") {
        if (c == '\n')
            written.push_back('\r');
        written.push_back(c);
    }
    // The header block ends at the first empty line, carriage returns and all.
    std::size_t block = written.find("\r\r\n\r\r\n") + 6;
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(written.size() - block) +
           "\r\nConnection: Keep-Alive\r\n" + written;
}

// The access line as the Linux build writes it: Windows forms local paths with
// '\\' in place of every '/', up to the '[' that opens the URL.
std::string with_linux_separator(std::string line) {
    std::size_t start = line.find("htdocs\\");
    if (start == std::string::npos)
        return line;
    std::size_t end = std::min(line.find('[', start), line.size());
    std::replace(line.begin() + static_cast<std::ptrdiff_t>(start),
                 line.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
    return line;
}

TEST(PlatformComparisonTest, WindowsAndLinuxBuildsAnswerAlike) {
    std::unique_ptr<Site> linux_site;
    {
        LinuxBuildChosen linux_build;
        linux_site = std::make_unique<Site>(EXAMPLE_FORM_PROGRAM, FIXTURE_DIR "/stdio_cgi");
    }
    Site windows_site(windows_fixture("../examples/cgi-bin/form.exe"),
                      windows_fixture("stdio_cgi.exe"));
    ASSERT_FALSE(::testing::Test::HasFailure());

    for (const auto& exchange : exchanges) {
        SCOPED_TRACE(exchange.name);
        std::string linux_reply = linux_site->reply(exchange.request);
        std::string windows_reply = windows_site.reply(exchange.request);
        EXPECT_FALSE(linux_reply.empty());
        if (std::string_view(exchange.name) == "text_mode_program")
            EXPECT_EQ(windows_reply, linux_reply_in_text_mode(linux_reply));
        else
            EXPECT_EQ(windows_reply, linux_reply);
    }
    // The binary-mode program saw the body's CR LF and 0x1A as they are.
    EXPECT_NE(windows_site.reply(exchanges[5].request)
                  .find("a\r\nb\x1a"
                        "c</p>"),
              std::string::npos);

    Log linux_log(linux_site->workspace);
    Log windows_log(windows_site.workspace);
    // The start banner and a line per exchange; the Windows build also saw the
    // form request again.
    ASSERT_TRUE(linux_log.wait_for_records(std::size(exchanges) + 1));
    ASSERT_TRUE(windows_log.wait_for_records(std::size(exchanges) + 2));
    std::vector<std::string> linux_lines = linux_log.messages();
    std::vector<std::string> windows_lines = windows_log.messages();
    // The replies end before their lines are written, so the lines of
    // requests in a row may come in either order.
    for (std::string& line : windows_lines)
        line = with_linux_separator(line);
    std::sort(linux_lines.begin(), linux_lines.end());
    std::sort(windows_lines.begin(), windows_lines.end());
    windows_lines.erase(std::unique(windows_lines.begin(), windows_lines.end()),
                        windows_lines.end());
    EXPECT_EQ(windows_lines, linux_lines);
}

} // namespace
} // namespace blackbox
