// Start-up of the real binary: the settings file, the banners, and the wait for
// the operator's 'q' after the listener could not start.

#include "harness.h"

namespace blackbox {
namespace {

using StartupTest = ServerTest;

const std::string binding_failed = "\n Error in Binding socket.";

// The fixed text, then a line of its own with the port and the system's
// reason, as `console` shows it.
std::string binding_failed_on(std::uint16_t port, std::string_view console) {
    std::string prefix = "\nhttpd: cannot bind port " + std::to_string(port) + ": ";
    return binding_failed + prefix +
           target::system_reason(console, prefix, "Address already in use") + "\n";
}

TEST_F(StartupTest, SectionAndKeyNamesMatchInAnyCase) {
    workspace.write_settings_text("[server]\nhttpport=" + std::to_string(port) + "\n");
    launch();
    ASSERT_TRUE(server->wait_listening(port)) << server->console();
}

TEST_F(StartupTest, StartBannerIsTheFirstRecordOfTheDefaultLog) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(log.wait_for_records(1));
    EXPECT_EQ(log.messages(), std::vector<std::string>{texts::start_banner});
    // The banner carries its own line feed in front of the record's CR LF.
    auto raw = workspace.read_file("httpd.log").value_or("");
    EXPECT_TRUE(raw.ends_with("\n\r\n")) << raw;
    EXPECT_EQ(raw.size(), 24 + texts::start_banner.size() + 2);
}

// Nothing but the port and the named program is set, so the log name, the rotation limit of 0
// bytes, the address prefixes and the slot count are the defaults.
TEST_F(StartupTest, DefaultsHoldBesideThePort) {
    // /app.cgi runs CGINAME whatever CGIDIR says: nine runs in service take
    // every free slot of the default ten.
    std::filesystem::copy_file(target::cgi_probe(), workspace / "cgi-bin/probe.exe");
    ASSERT_NO_FATAL_FAILURE(start({{"SECURITY", {{"CGINAME", "probe.exe"}}}}));
    std::vector<Client> held;
    for (int i = 0; i < 9; ++i) {
        held.emplace_back(port);
        ASSERT_TRUE(held.back().send(i == 0 ? "GET /app.cgi?sleep=1.5&plain=x HTTP/1.0\r\n\r\n"
                                            : "GET /app.cgi?sleep=8&plain=x HTTP/1.0\r\n\r\n"));
    }
    ASSERT_TRUE(eventually(
        [&] {
            std::string console = server->console();
            std::size_t traces = 0;
            for (std::size_t at = console.find("GET /app.cgi"); at != std::string::npos;
                 at = console.find("GET /app.cgi", at + 1))
                ++traces;
            return traces == 9;
        },
        3000ms))
        << server->console();
    Client waiting(port);
    ASSERT_TRUE(waiting.send("PUT / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(waiting.read_until_closed(500ms).end, End::timed_out);
    EXPECT_EQ(held.front().read_until_closed(5000ms).end, End::closed);
    Received reply = waiting.read_until_closed();
    EXPECT_EQ(reply.bytes, "501 Not Implemented");
    EXPECT_EQ(reply.end, End::closed);

    // The limit of 0 bytes rotates the log after each record that finds it
    // non-empty: the banner and the first run's line went to ".old", and the
    // PUT line started a new log.
    const std::string put_line = "127.000.000.001 PUT  501 Not Implemented";
    ASSERT_TRUE(log.wait_for_message(put_line));
    EXPECT_EQ(log.messages(), std::vector<std::string>{put_line});
    std::vector<std::string> old = log.old_messages();
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(old[0], texts::start_banner);
    EXPECT_TRUE(old[1].starts_with("127.000.000.001  GET ")) << old[1];
    for (auto& client : held)
        client.reset();
}

TEST_F(StartupTest, PortInUseWaitsForQ) {
    PortHolder holder(port);
    workspace.write_settings(
        {{"SERVER", {{"HTTPPORT", std::to_string(port)}, {"LOGSWITCH", "1"}}}});
    launch();
    // The line is written whole: once its start is there, all of it is.
    ASSERT_TRUE(server->wait_console_contains("cannot bind port " + std::to_string(port)))
        << server->console();
    EXPECT_EQ(server->console_after_start(), binding_failed_on(port, server->console()));
    ASSERT_TRUE(log.wait_for_records(1));
    EXPECT_EQ(log.messages(), std::vector<std::string>{texts::start_banner});

    // Neither other letters nor an upper-case Q stop it.
    server->type("abcQ\n");
    EXPECT_FALSE(server->wait_exit(300ms).has_value());

    server->type("xq\n");
    EXPECT_EQ(server->wait_exit(), std::optional<int>(0));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{texts::start_banner, texts::stop_banner}));
    EXPECT_EQ(server->console_after_start(), binding_failed_on(port, server->console()));
}

TEST_F(StartupTest, EndOfInputCountsAsQ) {
    PortHolder holder(port);
    workspace.write_settings(
        {{"SERVER", {{"HTTPPORT", std::to_string(port)}, {"LOGSWITCH", "1"}}}});
    launch();
    ASSERT_TRUE(server->wait_console_contains(binding_failed)) << server->console();
    server->close_input();
    EXPECT_EQ(server->wait_exit(), std::optional<int>(0));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{texts::start_banner, texts::stop_banner}));
}

} // namespace
} // namespace blackbox
