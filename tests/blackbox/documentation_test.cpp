// The examples of the README and of the manual page, run against the real
// binary: the examples are read from the documents themselves, so a document
// that drifts from the program fails here.

#include "harness.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace blackbox {
namespace {

namespace fs = std::filesystem;

const fs::path source_dir = fs::path(SOURCE_FIXTURE_DIR).parent_path().parent_path();

// The .EX block after the comment ".\" example: NAME" in the manual page, with
// its escaped hyphens as they read.
std::string manual_example(const std::string& name) {
    std::string text = read_source("docs/httpd.8");
    std::size_t marker = text.find(".\\\" example: " + name + "\n");
    if (marker == std::string::npos) {
        ADD_FAILURE() << "the manual has no example " << name;
        return {};
    }
    std::size_t start = text.find("\n.EX\n", marker) + 5;
    std::size_t end = text.find("\n.EE", start);
    return replace_all(text.substr(start, end + 1 - start), "\\-", "-");
}

// The settings lines of an INI text, without comments and blank lines.
std::vector<std::string> settings_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);)
        if (!line.empty() && line.front() != ';')
            lines.push_back(line);
    return lines;
}

// The README shows the server's Japanese texts in UTF-8; the server writes
// them as Shift_JIS.
std::string as_shift_jis(std::string text) {
    text = replace_all(text, "起動しました。", texts::started);
    text = replace_all(text, "終了しました。", texts::ended);
    text = replace_all(text, "アクセス許可されていません。", texts::access_refused);
    text = replace_all(text, "クライアント側でキャンセルされました。", texts::client_cancelled);
    return replace_all(text, "日本", bytes_of({0x93, 0xFA, 0x96, 0x7B}));
}

// A request as the README shows it: its head's lines end in CR LF on the wire.
std::string wire_request(const std::string& shown) {
    std::size_t blank = shown.find("\n\n");
    std::string body = shown.substr(blank + 2);
    if (!body.empty() && body.back() == '\n')
        body.pop_back();
    return replace_all(shown.substr(0, blank + 2), "\n", "\r\n") + body;
}

TEST(DocumentationTest, SettingsExampleIsTheExampleSitesAndTheManuals) {
    auto readme = settings_lines(readme_example("settings"));
    ASSERT_FALSE(readme.empty());
    EXPECT_EQ(readme, settings_lines(read_source("examples/site/vostrel.ini")));
    EXPECT_EQ(readme, settings_lines(manual_example("settings")));
}

// The example site with the README's settings, on a free port.
class DocumentedSiteTest : public ServerTest {
protected:
    void SetUp() override {
        fs::copy(source_dir / "examples/site/htdocs", workspace / "htdocs",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The form handler of this build tree, with its compiler and sanitizers.
        fs::copy_file(target::example_form(), workspace / "cgi-bin/form.exe");
        fs::permissions(workspace / "cgi-bin/form.exe", fs::perms::owner_all);
        workspace.write_settings_text(replace_all(readme_example("settings"), "HTTPPORT=8080",
                                                  "HTTPPORT=" + std::to_string(port)));
        launch();
        ASSERT_TRUE(server->wait_listening(port)) << server->console();
    }

    // Sends `request` and waits for its access line.
    Received exchange(std::string_view request, const char* source = "127.0.0.1") {
        std::size_t records = log.messages().size();
        Received reply = request_reply(port, request, source);
        EXPECT_TRUE(log.wait_for_records(records + 1));
        return reply;
    }
};

TEST_F(DocumentedSiteTest, CgiExchangesAreAsShown) {
    for (std::string program : {"form.cgi", "form.pl"}) {
        SCOPED_TRACE(program);
        if (program == "form.pl" && !target::has_perl())
            continue;
        std::string request = wire_request(readme_example(program + " request"));
        Received reply = exchange(request);
        EXPECT_EQ(reply.end, End::closed);
        EXPECT_EQ(replace_all(reply.bytes, "\r\n", "\n"), readme_example(program + " reply"));
    }
}

// The time stamps of the records in `text`, in their order.
std::vector<std::string> stamps_of(const std::string& text) {
    std::vector<std::string> stamps;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 24 && line[4] == '/' && line[19] == '.')
            stamps.push_back(line.substr(0, 23));
    return stamps;
}

TEST_F(DocumentedSiteTest, LogShowsOneLineOfEachKind) {
    EXPECT_TRUE(exchange("GET /index.html HTTP/1.0\r\n\r\n").bytes.starts_with("HTTP/1.0 200 OK"));
    EXPECT_EQ(exchange("GET /missing.html HTTP/1.0\r\n\r\n").bytes, "404 Not Found");
    EXPECT_NE(exchange("POST /form.cgi HTTP/1.0\r\nContent-Length: 17\r\n\r\nname=%C6%FC%CB%DC")
                  .bytes.find("<p id=\"message\">" + bytes_of({0x93, 0xFA, 0x96, 0x7B}) + "</p>"),
              std::string::npos);
    EXPECT_EQ(exchange("PUT / HTTP/1.0\r\n\r\n").bytes, "501 Not Implemented");
    EXPECT_EQ(exchange("POST /form.cgi HTTP/1.0\r\nContent-Length: 2000\r\n\r\nname=x").bytes,
              "413 Request Entity Too Large");
    EXPECT_EQ(exchange("GET /index.html HTTP/1.0\r\n\r\n", "127.0.0.2").bytes, "");
    {
        Client client(port);
        ASSERT_TRUE(client.send("GET /index.html HTTP/1.0\r\n"));
        client.reset();
        ASSERT_TRUE(log.wait_for_records(8));
    }
    // A second server on the same port cannot listen; at end of input it ends.
    ServerProcess second(workspace.path());
    ASSERT_TRUE(second.wait_console_contains("\n Error in Binding socket."));
    second.close_input();
    EXPECT_EQ(second.wait_exit(), 0);

    std::vector<std::string> shown;
    std::istringstream lines(as_shift_jis(readme_example("log")));
    for (std::string line; std::getline(lines, line);) {
        std::string message = line.substr(24); // the time stamp
        shown.push_back(message.starts_with(" Tevrano") ? message + "\n" : message);
    }
    EXPECT_EQ(log.messages(), shown);
    // The stamps follow the order of the file, in the log as in its example.
    for (const std::string& text :
         {readme_example("log"), workspace.read_file("httpd.log").value_or("")}) {
        std::vector<std::string> stamps = stamps_of(text);
        EXPECT_EQ(stamps.size(), shown.size());
        EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()))
            << ::testing::PrintToString(stamps);
    }
}

TEST_F(DocumentedSiteTest, ConsoleTraceIsAsShown) {
    exchange("GET /index.html HTTP/1.0\r\n\r\n");
    std::string shown = readme_example("console");
    shown.pop_back(); // the block's own line end
    shown = replace_all(replace_all(shown, "\\r", "\r"), "\\n", "\n");
    ASSERT_TRUE(server->wait_console_contains(shown));
    EXPECT_EQ(server->console_after_start(), shown);
}

// The security notes' examples.
// The lines that explain a CGI run that sent nothing, as the README shows
// them, from programs of those names (the probe in each role) with a
// CGITIMEOUT of 1 s in place of the README's 10.
TEST(DocumentationTest, CgiExplanationsAreAsShown) {
    std::vector<std::string> shown;
    std::istringstream lines(readme_example("console explanations"));
    for (std::string line; std::getline(lines, line);)
        if (line.find("cgi-bin/") != std::string::npos)
            shown.push_back(replace_all(replace_all(line, "after 10 s", "after 1 s"), "cgi-bin/",
                                        std::string("cgi-bin") + target::separator()));
    ASSERT_EQ(shown.size(), 4u);

    Workspace workspace;
    workspace.make_directory("htdocs");
    workspace.make_directory("cgi-bin");
    for (const char* name : {"slow.exe", "bad.exe", "big.exe"})
        fs::copy_file(target::cgi_probe(), workspace / "cgi-bin" / name);
    std::uint16_t port = free_loopback_port();
    workspace.write_settings(
        {{"WWW", {{"WEBROOT", "htdocs"}, {"WEBCGI", "cgi-bin"}}},
         {"SECURITY", {{"CGIDIR", "OPEN"}}},
         {"SERVER",
          {{"HTTPPORT", std::to_string(port)}, {"CGITIMEOUT", "1"}, {"LOGSWITCH", "100000"}}}});
    ServerProcess server(workspace.path());
    ASSERT_TRUE(server.wait_listening(port)) << server.console();
    for (const char* request :
         {"GET /slow.cgi?sleep=3&html HTTP/1.0\r\n\r\n", "GET /bad.cgi?noblank HTTP/1.0\r\n\r\n",
          "GET /bad.cgi?empty HTTP/1.0\r\n\r\n", "GET /big.cgi?big=4194305 HTTP/1.0\r\n\r\n"})
        EXPECT_EQ(request_reply(port, request).bytes, "") << request;
    for (const std::string& line : shown)
        EXPECT_TRUE(server.wait_console_contains(line + "\n")) << line << "\n" << server.console();
}

// The start-up summary and warnings as the README shows them, from a
// settings file like the packaged one: the same directories and log, the same
// typo on its line 20, and LOGSWITCH left out.
TEST(DocumentationTest, StartUpLinesAreAsShown) {
    if (target::windows())
        GTEST_SKIP() << "the Windows build names the workspace by its drive";
    Workspace workspace;
    std::uint16_t port = free_loopback_port();
    const std::string root = workspace.path().string();
    for (const char* folder : {"site/htdocs", "cgi-bin", "log"})
        workspace.make_directory(folder);
    std::string settings = "[WWW]\nWEBROOT=" + root + "/site/htdocs\nWEBCGI=" + root +
                           "/cgi-bin\n[SERVER]\nHTTPPORT=" + std::to_string(port) +
                           "\nLOGNAME=" + root + "/log/httpd.log\n";
    for (int line = 7; line < 20; ++line)
        settings += ";\n";
    settings += "HTTPORT=8081\n";
    workspace.write_settings_text(settings);
    ServerProcess server(workspace.path());
    ASSERT_TRUE(server.wait_listening(port)) << server.console();

    std::string shown = readme_example("start-up");
    shown = replace_all(shown, "/etc/httpd", root);
    shown = replace_all(shown, "/usr/share/httpd/site", root + "/site");
    shown = replace_all(shown, "/usr/lib/httpd", root);
    shown = replace_all(shown, "/var/log/httpd", root + "/log");
    shown = replace_all(shown, "port 8080", "port " + std::to_string(port));
    EXPECT_EQ(server.startup_lines(), target::local(shown));
}

std::string without_blanks(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
    return text;
}

// The README's excerpts of the example programs stand in them as shown.
TEST(DocumentationTest, CodeExcerptsAreTheExamplesOwn) {
    const std::string readme = read_source("README.md");
    const std::pair<std::string, fs::path> excerpts[] = {
        {"```c\n", "examples/site/cgi-src/form.c"},
        {"```perl\n", "examples/site/htdocs/form.pl"},
    };
    for (const auto& [fence, source] : excerpts) {
        SCOPED_TRACE(source.string());
        std::size_t start = readme.find(fence);
        ASSERT_NE(start, std::string::npos);
        start += fence.size();
        std::istringstream excerpt(readme.substr(start, readme.find("```", start) - start));
        // Lines may be left out and the layout changed, never a token.
        const std::string program = without_blanks(read_source(source));
        std::size_t shown = 0;
        for (std::string line; std::getline(excerpt, line); ++shown)
            EXPECT_NE(program.find(without_blanks(line)), std::string::npos) << line;
        EXPECT_GT(shown, 0u);
    }
}

TEST_F(DocumentedSiteTest, SecurityNotesHold) {
    struct Case {
        const char* source;
        const char* request;
        const char* reply_start;
    };
    const Case cases[] = {
        {"127.0.0.10", "GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"127.0.0.1", "GET /a/../vostrel.ini HTTP/1.0\r\n\r\n", "404 Not Found"},
        {"127.0.0.1", "GET /.. HTTP/1.0\r\n\r\n", "404 Not Found"},
        {"127.0.0.1", "GET /../x HTTP/1.0\r\n\r\n", "404 Not Found"},
        {"127.0.0.1", "GET / HTTP/1.0\r\n\r\n", "404 Not Found"},
        {"127.0.0.1", "GET /index.html?lang=ja HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_TRUE(exchange(c.request, c.source).bytes.starts_with(c.reply_start));
    }
}

} // namespace
} // namespace blackbox
