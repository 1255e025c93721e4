// httpd-log, run on the logs of the real server and on log files made here,
// and its output read by goaccess, as a user would read it.

#include "harness.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace blackbox {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);)
        lines.push_back(line);
    return lines;
}

struct CommandResult {
    int exit_code = -1;
    std::string output;
    std::string errors;
};

// Runs `command` in the shell, in `workspace`, with its output and errors in
// files there.
CommandResult run(const Workspace& workspace, const std::string& command) {
    std::string line =
        "cd '" + workspace.path().string() + "' && (" + command + ") >command.out 2>command.err";
    int status = std::system(line.c_str());
    CommandResult result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = workspace.read_file("command.out").value_or("");
    result.errors = workspace.read_file("command.err").value_or("");
    return result;
}

const std::string httpd_log = "'" HTTPD_LOG_BINARY "'";

// A number of goaccess's JSON report: the value behind "`key`": at `from`
// or after it.
std::optional<long> json_number(const std::string& json, const std::string& key,
                                std::size_t from = 0) {
    std::size_t at = json.find("\"" + key + "\": ", from);
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtol(json.c_str() + at + key.size() + 4, nullptr, 10);
}

// The hits of one status in the report's panel of status codes; 0 when it
// has none. Each item holds its hits in front of its name.
long status_hits(const std::string& json, int status) {
    std::size_t name = json.find("\"data\": \"" + std::to_string(status) + " - ");
    if (name == std::string::npos)
        return 0;
    std::size_t hits = json.rfind("\"hits\": {\"count\": ", name);
    return hits == std::string::npos ? -1 : std::strtol(json.c_str() + hits + 18, nullptr, 10);
}

using LogReaderTest = ServerTest;

// Requests of every kind from two admitted clients and one refused: the
// converted log, read by goaccess, counts what the clients asked for and what
// they got, CGI runs, time-outs and replies cut short included.
TEST_F(LogReaderTest, GoaccessCountsTheRequestsOfTheLog) {
    ASSERT_EQ(run(workspace, "command -v goaccess").exit_code, 0)
        << "goaccess is missing: make deps installs it";
    workspace.write_file("htdocs/index.html", "<p>index</p>\n");
    // More than the kernel buffers of both ends hold.
    workspace.write_file("htdocs/huge.gif", std::string(32 << 20, 'h'));
    workspace.write_file("cgi-bin/text.exe", "not a program\n");
    std::filesystem::copy_file(target::cgi_probe(), workspace / "cgi-bin/probe.exe");
    // Two clients admitted, 127.0.0.2 refused; a log that is not rotated; a
    // CGI run ends after 1 s and a connection after 2 s.
    ASSERT_NO_FATAL_FAILURE(
        start({{"SECURITY", {{"ACCEPTIP_OUTER", "127.0.0.3"}, {"CGIDIR", "OPEN"}}},
               {"SERVER", {{"LOGSWITCH", "1"}, {"CGITIMEOUT", "1"}}}}));

    EXPECT_EQ(request_reply(port, "GET /index.html HTTP/1.0\r\n\r\n").bytes.substr(0, 15),
              "HTTP/1.0 200 OK");
    request_reply(port, "GET /index.html?x=1&y=%93%FA HTTP/1.0\r\n\r\n");
    request_reply(port, "GET /missing.html HTTP/1.0\r\n\r\n");
    // A URL so long that its line is cut inside it, to keep its status.
    request_reply(port, "GET /" + std::string(500, 'a') + " HTTP/1.0\r\n\r\n");
    request_reply(port, "PUT /index.html HTTP/1.0\r\n\r\n");
    request_reply(port, "POST /form.cgi HTTP/1.0\r\nContent-Length: 5000\r\n\r\n");
    request_reply(port, "GET /text.cgi HTTP/1.0\r\n\r\n");
    {
        // A head that never ends: its client goes away.
        Client client(port);
        ASSERT_TRUE(client.send("GET /index.ht"));
        client.close();
    }
    request_reply(port, "GET /index.html HTTP/1.0\r\n\r\n", "127.0.0.3");
    request_reply(port, "GET /other.html HTTP/1.0\r\n\r\n", "127.0.0.3");
    request_reply(port, "GET /index.html HTTP/1.0\r\n\r\n", "127.0.0.2");
    EXPECT_NE(request_reply(port, "POST /probe.cgi?stdin HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1")
                  .bytes.find("count=3"),
              std::string::npos);
    // Out of time: the program, and, together, a head and a body that never end.
    EXPECT_EQ(request_reply(port, "GET /probe.cgi?sleep=30&html HTTP/1.0\r\n\r\n").bytes, "");
    {
        Client head(port);
        Client body(port);
        ASSERT_TRUE(head.send("GET /index.ht"));
        ASSERT_TRUE(body.send("POST /index.html HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"));
        EXPECT_EQ(head.read_until_closed().end, End::closed);
        EXPECT_EQ(body.read_until_closed().end, End::closed);
    }
    {
        // A reply that its client resets midway.
        Client leaving(port);
        ASSERT_TRUE(leaving.send("GET /huge.gif HTTP/1.0\r\n\r\n"));
        // Its first piece shows the reply begun; the reset comes well within
        // the connection's 2 s, however long the first piece took.
        Received start;
        for (auto until = Clock::now() + 1500ms; start.bytes.empty() && Clock::now() < until;)
            start = leaving.read_slowly(64 << 10, 300ms, 100ms);
        EXPECT_FALSE(start.bytes.empty());
        leaving.reset();
    }
    // The banner and sixteen access lines.
    ASSERT_TRUE(log.wait_for_records(17)) << ::testing::PrintToString(log.messages());

    CommandResult all = run(workspace, "TZ=JST-9 " + httpd_log + " --all httpd.log");
    EXPECT_EQ(all.exit_code, 0);
    EXPECT_EQ(all.errors, "");
    std::vector<std::string> lines = lines_of(all.output);
    ASSERT_EQ(lines.size(), 16u) << all.output;
    // Each line as the client saw it. Lines of requests in a row may come in
    // either order, so each is looked for.
    const std::string expected_ends[] = {
        "\"GET /index.html HTTP/1.0\" 200 - \"-\" \"-\"",
        "\"GET /index.html?x=1&y=日 HTTP/1.0\" 200 - \"-\" \"-\"",
        "\"GET /missing.html HTTP/1.0\" 404 - \"-\" \"-\"",
        // 1023 bytes hold 480 characters of it behind its path of 507.
        "\"GET /" + std::string(480, 'a') + " HTTP/1.0\" 404 - \"-\" \"-\"",
        "\"PUT - HTTP/1.0\" 501 - \"-\" \"-\"",
        "\"POST - HTTP/1.0\" 413 - \"-\" \"-\"",
        "\"GET /text.cgi HTTP/1.0\" 502 - \"-\" \"-\"",
        "\"-\" 499 - \"-\" \"-\"",
        "\"GET /other.html HTTP/1.0\" 404 - \"-\" \"-\"",
        "\"-\" 444 - \"-\" \"-\"",
        "\"POST /probe.cgi?stdin HTTP/1.0\" 200 - \"-\" \"-\"",
        "\"GET /probe.cgi?sleep=30&html HTTP/1.0\" 504 - \"-\" \"-\"",
        "\"-\" 408 - \"-\" \"-\"",
        "\"POST /index.html HTTP/1.0\" 408 - \"-\" \"-\"",
        "\"GET /huge.gif HTTP/1.0\" 499 - \"-\" \"-\"",
    };
    for (const std::string& end : expected_ends)
        EXPECT_NE(std::count_if(lines.begin(), lines.end(),
                                [&end](const std::string& line) { return line.ends_with(end); }),
                  0)
            << end << "\n"
            << all.output;
    // The time of each line is its record's, in the zone given, to the second.
    std::string raw = workspace.read_file("httpd.log").value_or("");
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.starts_with("127.0.0.1 - - [") || line.starts_with("127.0.0.2 - - [") ||
                    line.starts_with("127.0.0.3 - - ["));
        std::size_t open = line.find('[');
        std::string time = line.substr(open + 1, line.find(']') - open - 1);
        ASSERT_EQ(time.size(), 26u);
        EXPECT_TRUE(time.ends_with(" +0900"));
        // dd/Mon/yyyy:hh:mm:ss back to the record's yyyy/mm/dd hh:mm:ss.
        static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
        std::size_t month = months.find(time.substr(3, 3)) / 3 + 1;
        ASSERT_LE(month, 12u) << time;
        std::string stamp = time.substr(7, 4) + "/" + (month < 10 ? "0" : "") +
                            std::to_string(month) + "/" + time.substr(0, 2) + " " +
                            time.substr(12, 8) + ".";
        EXPECT_NE(raw.find(stamp), std::string::npos) << stamp;
    }

    CommandResult report =
        run(workspace, httpd_log + " httpd.log | goaccess --no-global-config --no-progress "
                                   "--log-format=COMBINED -o report.json -");
    ASSERT_EQ(report.exit_code, 0) << report.errors;
    std::string json = workspace.read_file("report.json").value_or("");
    // The connections without a request are left out by default.
    EXPECT_EQ(json_number(json, "total_requests"), 13) << json.substr(0, 600);
    EXPECT_EQ(json_number(json, "valid_requests"), 13);
    EXPECT_EQ(json_number(json, "unique_visitors"), 2);
    EXPECT_EQ(status_hits(json, 404), 3);
    EXPECT_EQ(status_hits(json, 200), 4);
    EXPECT_EQ(status_hits(json, 501), 1);
    EXPECT_EQ(status_hits(json, 413), 1);
    EXPECT_EQ(status_hits(json, 502), 1);
    EXPECT_EQ(status_hits(json, 504), 1);
    EXPECT_EQ(status_hits(json, 408), 1);
    EXPECT_EQ(status_hits(json, 499), 1);
    EXPECT_EQ(status_hits(json, 444), 0);
    // The Japanese character of the query reaches the report.
    EXPECT_NE(json.find("/index.html?x=1&y=日"), std::string::npos);

    report = run(workspace, httpd_log + " --all httpd.log | goaccess --no-global-config "
                                        "--no-progress --log-format=COMBINED -o report.json -");
    ASSERT_EQ(report.exit_code, 0) << report.errors;
    json = workspace.read_file("report.json").value_or("");
    EXPECT_EQ(json_number(json, "total_requests"), 16);
    EXPECT_EQ(json_number(json, "valid_requests"), 16);
    EXPECT_EQ(json_number(json, "unique_visitors"), 2);
    EXPECT_EQ(status_hits(json, 404), 3);
    EXPECT_EQ(status_hits(json, 444), 1);
    EXPECT_EQ(status_hits(json, 408), 2);
    EXPECT_EQ(status_hits(json, 499), 2);
}

// The README's example log becomes the README's example of Combined lines.
TEST(LogReaderDocumentTest, ReadmeExampleLog) {
    Workspace workspace;
    std::string log;
    for (const std::string& line : lines_of(readme_example("log"))) {
        std::string record = line;
        record = replace_all(record, "起動しました。", texts::started);
        record = replace_all(record, "終了しました。", texts::ended);
        record = replace_all(record, "アクセス許可されていません。", texts::access_refused);
        record =
            replace_all(record, "クライアント側でキャンセルされました。", texts::client_cancelled);
        record = replace_all(record, "日本", bytes_of({0x93, 0xFA, 0x96, 0x7B}));
        // The banners end in a line feed of their own.
        log += record + (line.find("WWWServer") != std::string::npos ? "\n\r\n" : "\r\n");
    }
    workspace.write_file("httpd.log", log);
    CommandResult result = run(workspace, "TZ=JST-9 " + httpd_log + " httpd.log");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.output, readme_example("combined"));
    result = run(workspace, "TZ=JST-9 " + httpd_log + " --all httpd.log");
    EXPECT_EQ(result.output, readme_example("combined-all"));
}

// Files in the order given, standard input for "-" or no file; a line that
// cannot be read is named by file and number and skipped; a file that cannot
// be opened is said, and the others are still read.
TEST(LogReaderFileTest, FilesInOrderAndWhatCannotBeRead) {
    Workspace workspace;
    const std::string a = "2026/12/11 10:00:00.000 127.000.000.001  GET htdocs/a[/a] \r\n";
    const std::string b = "2026/12/11 10:00:01.000 127.000.000.001  GET htdocs/b[/b] \r\n";
    const std::string c = "2026/12/11 10:00:02.000 127.000.000.001  GET htdocs/c[/c] \r\n";
    workspace.write_file("httpd.log.old", a + "a line of something else\r\n" + b);
    // The last record has no line end yet: it may be cut anywhere.
    workspace.write_file("httpd.log", "\r\n" + c + c.substr(0, c.size() - 12));
    const std::string line_a =
        "127.0.0.1 - - [11/Dec/2026:10:00:00 +0000] \"GET /a HTTP/1.0\" 200 - \"-\" \"-\"\n";
    const std::string line_b =
        "127.0.0.1 - - [11/Dec/2026:10:00:01 +0000] \"GET /b HTTP/1.0\" 200 - \"-\" \"-\"\n";
    const std::string line_c =
        "127.0.0.1 - - [11/Dec/2026:10:00:02 +0000] \"GET /c HTTP/1.0\" 200 - \"-\" \"-\"\n";
    const std::string skipped = "httpd-log: httpd.log.old:2: no time stamp; line skipped\n";
    const std::string cut = "httpd-log: httpd.log:3: no line end: a record still being written, "
                            "or cut short; line skipped\n";

    CommandResult both = run(workspace, "TZ=UTC0 " + httpd_log + " httpd.log.old httpd.log");
    EXPECT_EQ(both.exit_code, 0);
    EXPECT_EQ(both.output, line_a + line_b + line_c);
    EXPECT_EQ(both.errors, skipped + cut);

    CommandResult piped = run(workspace, "cat httpd.log.old | TZ=UTC0 " + httpd_log);
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(piped.output, line_a + line_b);
    EXPECT_EQ(piped.errors, "httpd-log: standard input:2: no time stamp; line skipped\n");

    CommandResult mixed =
        run(workspace, "TZ=UTC0 " + httpd_log + " missing.log - httpd.log <httpd.log.old");
    EXPECT_EQ(mixed.exit_code, 1);
    EXPECT_EQ(mixed.output, line_a + line_b + line_c);
    EXPECT_EQ(mixed.errors, "httpd-log: missing.log: cannot be opened as a file\n"
                            "httpd-log: standard input:2: no time stamp; line skipped\n" +
                                cut);

    CommandResult unknown = run(workspace, httpd_log + " --every httpd.log");
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.output, "");
    EXPECT_TRUE(unknown.errors.starts_with("httpd-log: unknown option --every\nusage: httpd-log"))
        << unknown.errors;
}

// Output that cannot be written is a failure, said on standard error, and not
// a success that left out the rest.
TEST(LogReaderFileTest, OutputThatCannotBeWrittenFails) {
    ASSERT_TRUE(std::filesystem::exists("/dev/full")) << "the test writes to /dev/full";
    Workspace workspace;
    workspace.write_file("httpd.log",
                         "2026/12/11 10:00:00.000 127.000.000.001  GET htdocs/a[/a] \r\n");
    const std::string failed =
        "httpd-log: standard output cannot be written; the output is incomplete\n";
    CommandResult full = run(workspace, httpd_log + " httpd.log httpd.log >/dev/full");
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.errors, failed);
    // Nothing to write is no failure.
    workspace.write_file("empty.log", "");
    CommandResult empty = run(workspace, httpd_log + " empty.log >/dev/full");
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.errors, "");
}

// The zone offset is the one in force at each line's time, summer time
// included, as the machine's zone rules say: across the year, and within the
// day on which the clocks go forward. The hour that the clocks go back over
// comes twice; the line is taken as of its first time round.
TEST(LogReaderFileTest, OffsetOfEachLinesOwnTime) {
    Workspace workspace;
    const std::string times[] = {"2026/01/15 12:00:00", "2026/07/15 12:00:00",
                                 "2026/03/08 01:30:00", "2026/03/08 03:30:00",
                                 "2026/11/01 01:30:00"};
    const std::string combined_times[] = {"[15/Jan/2026:12:00:00 ", "[15/Jul/2026:12:00:00 ",
                                          "[08/Mar/2026:01:30:00 ", "[08/Mar/2026:03:30:00 ",
                                          "[01/Nov/2026:01:30:00 "};
    std::string log;
    for (const std::string& time : times)
        log += time + ".000 127.000.000.001  GET htdocs/a[/a] \r\n";
    workspace.write_file("httpd.log", log);
    const std::pair<std::string, std::vector<std::string>> zones[] = {
        {"EST5EDT,M3.2.0,M11.1.0", {"-0500", "-0400", "-0500", "-0400", "-0400"}},
        {"JST-9", {"+0900", "+0900", "+0900", "+0900", "+0900"}},
        {"IST-5:30", {"+0530", "+0530", "+0530", "+0530", "+0530"}},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", {"+1300", "+1200", "+1300", "+1300", "+1300"}},
    };
    for (const auto& [zone, offsets] : zones) {
        SCOPED_TRACE(zone);
        CommandResult result = run(workspace, "TZ='" + zone + "' " + httpd_log + " httpd.log");
        std::vector<std::string> lines = lines_of(result.output);
        ASSERT_EQ(lines.size(), 5u) << result.output << result.errors;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find(combined_times[i] + offsets[i] + "]"), std::string::npos)
                << lines[i];
    }
}

// A line longer than any record, from a file or from standard input, where it
// spans many reads, is named and skipped whole: what follows it is read as
// usual. Its report comes in order with the converted lines around it.
TEST(LogReaderFileTest, OverlongLineIsSkippedWhole) {
    Workspace workspace;
    const std::string a = "2026/12/11 10:00:00.000 127.000.000.001  GET htdocs/a[/a] \r\n";
    const std::string b = "2026/12/11 10:00:01.000 127.000.000.001  GET htdocs/b[/b] \r\n";
    // An access line with a query far beyond the server's own limit.
    const std::string overlong = "2026/12/11 10:00:00.500 127.000.000.001  GET htdocs/a[/a] Data:" +
                                 std::string(200 * 1024, 'x') + "\r\n";
    workspace.write_file("httpd.log", a + overlong + b);
    const std::string line_a =
        "127.0.0.1 - - [11/Dec/2026:10:00:00 +0000] \"GET /a HTTP/1.0\" 200 - \"-\" \"-\"\n";
    const std::string line_b =
        "127.0.0.1 - - [11/Dec/2026:10:00:01 +0000] \"GET /b HTTP/1.0\" 200 - \"-\" \"-\"\n";
    const std::string skipped = ":2: longer than any record of the server; line skipped\n";

    CommandResult from_file = run(workspace, "TZ=UTC0 " + httpd_log + " httpd.log");
    EXPECT_EQ(from_file.exit_code, 0);
    EXPECT_EQ(from_file.output, line_a + line_b);
    EXPECT_EQ(from_file.errors, "httpd-log: httpd.log" + skipped);

    CommandResult from_input = run(workspace, "cat httpd.log | TZ=UTC0 " + httpd_log);
    EXPECT_EQ(from_input.exit_code, 0);
    EXPECT_EQ(from_input.output, line_a + line_b);
    EXPECT_EQ(from_input.errors, "httpd-log: standard input" + skipped);

    CommandResult together = run(workspace, "TZ=UTC0 " + httpd_log + " httpd.log 2>&1");
    EXPECT_EQ(together.output, line_a + "httpd-log: httpd.log" + skipped + line_b);
}

} // namespace
} // namespace blackbox
