/*
 * Tests for serving a static file. map_local_path joins the web root and the URL into a local path
 * and refuses dot-dot segments and paths that do not fit. cut_at_question_mark drops the query,
 * and content_class picks the content type from the last dot. format_reply_head writes the reply
 * head. Outside Windows, send_static_reply is run on one end of a socket pair while a thread reads
 * the other end to EOF. Whatever the non-blocking socket does not take at once is sent by the test
 * through send_rest_arrived, as the server's watcher would.
 */
#include "common/fixed_text.h"
#include "dispatch/send.h"
#include "platform/conventions.h"
#include "request/request_context.h"
#include "request/static_reply.h"
#include "startup/server_settings.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

// `text` with each '/' as the separator of the platform's local paths.
std::string local(std::string_view text) {
    std::string path(text);
    std::replace(path.begin(), path.end(), '/', platform::path_separator);
    return path;
}

// Only WEBROOT is set; EXPECT rather than ASSERT, because the helper must still return a value.
ServerSettings settings_with_root(std::string_view root) {
    ServerSettings settings{};
    EXPECT_TRUE(copy_into(settings.WEBROOT, root));
    return settings;
}

class PathMapping : public ::testing::Test {
protected:
    ConnectionTicket ticket;
    RequestContext context{ticket};

    // path_refused is cleared first, so the checks after each call see only this mapping's
    // verdict.
    void map(std::string_view url, std::string_view root = "htdocs") {
        ASSERT_TRUE(copy_into(context.url, url));
        context.path_refused = false;
        map_local_path(context, settings_with_root(root));
    }
};

// Each row checks the path before and after the cut, which ends the text at the first '?'.
TEST_F(PathMapping, Urls) {
    struct MapCase {
        std::string_view url;
        std::string_view mapped; // local_path before the cut at '?'
        std::string_view cut;
    };
    constexpr MapCase cases[] = {
        {"/", "htdocs/", "htdocs/"},
        {"", "htdocs/", "htdocs/"},
        {"/docs/a.html?x=1&y=2", "htdocs/docs/a.html?x=1&y=2", "htdocs/docs/a.html"},
        {"index.html", "htdocs/ndex.html", "htdocs/ndex.html"},
        {"/my%20page.html", "htdocs/my%20page.html", "htdocs/my%20page.html"},
        {"/a+b.html", "htdocs/a+b.html", "htdocs/a+b.html"},
        {"/a?b?c", "htdocs/a?b?c", "htdocs/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        map(c.url);
        EXPECT_EQ(text_of(context.local_path), local(c.mapped));
        EXPECT_FALSE(context.path_refused);
        cut_at_question_mark(context.local_path);
        EXPECT_EQ(text_of(context.local_path), local(c.cut));
    }
}

// Placements of ".." after '?' are never refused, because the query is cut away before the path is
// used.
TEST_F(PathMapping, DotDotSegmentsAreRefused) {
    constexpr std::string_view refused[] = {
        "/../x", "/a/../../x", "/..\\x", "/..",     "/../",   ".../x",
        "x../x", "/a/..",      "/a\\..", "/..?q=1", "/a/..?",
    };
    for (auto url : refused) {
        SCOPED_TRACE(url);
        map(url);
        EXPECT_TRUE(context.path_refused);
    }
    constexpr std::string_view allowed[] = {
        "/..x", "/a..b/c", "/x..", "/.../x", "/x/...", "/x?../y", "/x?a=/../b", "..", "/.",
    };
    for (auto url : allowed) {
        SCOPED_TRACE(url);
        map(url);
        EXPECT_FALSE(context.path_refused);
    }
}

TEST_F(PathMapping, PathThatDoesNotFitIsRefused) {
    const std::string root(127, 'w');
    // root, separator and 383 characters fill the 511 characters exactly.
    map("/" + std::string(383, 'a'), root);
    EXPECT_FALSE(context.path_refused);
    EXPECT_EQ(text_of(context.local_path).size(), local_path_size - 1);

    map("/" + std::string(384, 'a'), root);
    EXPECT_TRUE(context.path_refused);
    // A refused path is still left filled to its limit, so callers must go by path_refused, not by
    // the text.
    EXPECT_EQ(text_of(context.local_path).size(), local_path_size - 1);

    // A long query is cut away before the path is used, so it refuses nothing.
    map("/a.html?" + std::string(500, 'q'), root);
    EXPECT_FALSE(context.path_refused);
    cut_at_question_mark(context.local_path);
    EXPECT_EQ(text_of(context.local_path), local(root + "/a.html"));
}

// The extension is read after the last dot in the whole path, so a dot in a directory or root name
// decides the class; "a.HTML" shows the comparison is case-sensitive.
TEST(ContentClass, LastDotOfTheWholePath) {
    struct ClassCase {
        std::string_view path;
        ContentClass expected;
    };
    constexpr ClassCase cases[] = {
        {"htdocs/a.html", ContentClass::text},
        {"htdocs/a.htmlx", ContentClass::text},
        {"htdocs/README", ContentClass::text},
        {"htdocs/page.htm", ContentClass::image},
        {"htdocs/a.HTML", ContentClass::image},
        {"htdocs/a.gif", ContentClass::image},
        {"htdocs/old.files/README", ContentClass::image},
        {"web.root/README", ContentClass::image},
        {"web.root/a.html", ContentClass::text},
        {".", ContentClass::text},
        {"a.", ContentClass::image},
        {"", ContentClass::text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(content_class(c.path), c.expected);
    }
}

TEST_F(PathMapping, ClassIsChosenAfterTheCut) {
    // Cut first, so the ".gif" in the query does not choose the class.
    map("/a.html?b.gif");
    cut_at_question_mark(context.local_path);
    EXPECT_EQ(content_class(text_of(context.local_path)), ContentClass::text);
}

TEST(FormatReplyHead, ExactBytes) {
    struct HeadCase {
        std::int64_t length;
        std::string_view digits;
    };
    constexpr HeadCase cases[] = {
        {0, "0"},
        {65536, "65536"},
        {-1, "-1"},
        {3'000'000'000, "3000000000"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        // Zero-filled, so text_of stops where format_reply_head stopped writing.
        std::array<char, reply_head_size> head{};
        std::size_t length = format_reply_head(head, c.length);
        std::string expected = "HTTP/1.0 200 OK\r\nContent-Length: " + std::string(c.digits) +
                               "\r\nConnection: Keep-Alive\r\n";
        EXPECT_EQ(text_of(head), expected);
        EXPECT_EQ(length, expected.size());
    }
}

#ifndef _WIN32
// The replies on a connection, below, need a POSIX socket pair; the Windows
// build's replies are checked by the system tests under Wine.

std::string reply_head(std::size_t length, std::string_view content_type) {
    // The head without the content-type line, which the expectations append.
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: Keep-Alive\r\n" + std::string(content_type);
}

// One connection seen from both ends: the server's end, non-blocking as
// accepted connections are, lent to the request through its ticket, and the
// client's end, read to the end on a thread of its own while the reply is sent.
class StaticReply : public ::testing::Test {
protected:
    test_support::TempDirectory directory{"static"};
    ConnectionTicket ticket;
    RequestContext context{ticket};
    int client = -1;

    void SetUp() override { connect(); }
    void TearDown() override { disconnect(); }

    void connect() {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // The server end is made non-blocking, so a large reply leaves a remainder in ticket.rest,
        // as on a real accepted connection.
        ASSERT_EQ(fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
        ticket.socket = platform::Socket(ends[0]);
        client = ends[1];
        ticket.deadline = deadline_after(10'000);
    }
    void disconnect() {
        // The socket is released from its wrapper before closing, so it is closed only once.
        if (ticket.socket.valid())
            ::close(static_cast<int>(ticket.socket.release()));
        ::close(client);
    }

    // Serves `local_path` and returns every byte the client received.
    std::string serve(std::string_view local_path) {
        EXPECT_TRUE(copy_into(context.local_path, local_path));
        std::string received;
        // The client must read concurrently: the server end does not block, and a reply larger
        // than the socket buffer is only drained while the thread reads.
        std::thread reader([&] {
            char buffer[65536];
            ssize_t count;
            while ((count = ::read(client, buffer, sizeof buffer)) > 0)
                received.append(buffer, static_cast<std::size_t>(count));
        });
        send_static_reply(context);
        // What the socket did not take at once is left for the chain's
        // watcher; here the test sends it as the watcher would.
        while (ticket.rest.pending()) {
            pollfd entry{static_cast<int>(ticket.socket.get()), POLLOUT, 0};
            (void)::poll(&entry, 1, 5000);
            if (send_rest_arrived(ticket.socket, ticket.rest) != RestProgress::blocked)
                break;
        }
        ::shutdown(static_cast<int>(ticket.socket.get()), SHUT_WR);
        reader.join();
        return received;
    }
};

TEST_F(StaticReply, NotFoundSetsTheStatusText) {
    std::string file = directory.write("a.html", "hello");
    std::string fifo = (directory.path() / "pipe.html").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct NotFoundCase {
        const char* name;
        std::string path;
        bool refused;
    };
    const NotFoundCase cases[] = {
        {"missing", (directory.path() / "missing.html").string(), false},
        {"directory", directory.path().string() + "/", false},
        {"fifo", fifo, false},
        {"device", "/dev/null", false},
        {"refused_existing_file", file, true},
    };
    // The status text is cleared before each row, so each 404 is this row's own; a path refused in
    // advance is not served even though the file exists.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_text(context.status_text);
        context.path_refused = c.refused;
        ASSERT_TRUE(copy_into(context.local_path, c.path));
        send_static_reply(context);
        EXPECT_EQ(text_of(context.status_text), "404 Not Found");
    }
}

TEST_F(StaticReply, CancelledRequestSendsNothing) {
    ticket.cancelled = true;
    // A cancelled ticket sends no bytes and leaves the status text empty.
    EXPECT_EQ(serve(directory.write("a.html", "hello")), "");
    EXPECT_EQ(text_of(context.status_text), "");
}

TEST_F(StaticReply, RepliesOnTheWire) {
    // Over 3 MiB, so the reply cannot go out in one send and the remainder path is used.
    const std::string big(3 * 1024 * 1024 + 17, 'b');
    struct ReplyCase {
        const char* name;
        std::string file;
        std::string_view contents;
        std::string_view content_type;
    };
    const ReplyCase cases[] = {
        {"text", "a.html", "<p>hello</p>", text_content_type},
        {"image", "logo.gif", "GIF89a\x01", image_content_type},
        {"empty_text", "empty.html", "", text_content_type},
        {"empty_image", "empty.txt", "", image_content_type},
        {"larger_than_any_buffer", "big.html", big, text_content_type},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = directory.write(c.file, c.contents);
        std::string received = serve(path);
        // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch reports only the byte count, not
        // megabytes of text.
        EXPECT_TRUE(received ==
                    reply_head(c.contents.size(), c.content_type) + std::string(c.contents))
            << received.size() << " bytes received";
        EXPECT_EQ(text_of(context.status_text), "");
        // serve shut the write side, so each row gets a new connection.
        disconnect();
        connect();
    }
}

TEST_F(StaticReply, NotFoundOnTheWire) {
    // The client receives only the status text, with no reply head.
    EXPECT_EQ(serve(directory.path().string() + "/"), "404 Not Found");
}

#endif

} // namespace
