/*
 * Tests EnvironmentList and the code that fills it for a CGI run. Cases cover compare_entries'
 * ordering, add_entry keeping entries sorted, the NUL-separated block that build_block lays out,
 * and collect_cgi_variables filling a list from a CgiRequest and server values. Results are read
 * through entries_of and block_of, so whole orderings and blocks are compared at once.
 */
#include "cgi/environment_list.h"

#include "cgi/run_cgi.h"
#include "common/fixed_text.h"
#include "dispatch/listener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

// Copies the entries into a vector so one EXPECT_EQ can check the whole order.
std::vector<std::string> entries_of(const EnvironmentList& list) {
    return {list.entries().begin(), list.entries().end()};
}

// Keeps exactly block_size bytes so the embedded and closing NULs take part in the comparison. A
// null block gives a marker text that no expected block equals.
std::string block_of(const EnvironmentList& list) {
    std::unique_ptr<char[]> block = list.build_block();
    if (!block)
        return "(no block)";
    return std::string(block.get(), static_cast<std::size_t>(list.block_size()));
}

// compare_entries is checked only by its sign, so any positive result becomes 1. For example, 5
// gives (1) - (0) = 1.
int sign(int value) {
    return (value > 0) - (value < 0);
}

struct CompareCase {
    const char* name;
    std::string_view left;
    std::string_view right;
    int expected; // sign
};

// Each case is also checked with its sides swapped, expecting the negated sign. A line such as
// "X=1" before "X_Y=2" therefore also asserts that the reverse comparison is positive.
const CompareCase compare_cases[] = {
    {"case_ignored", "A=b", "a=B", 0},
    {"equals_before_underscore", "X=1", "X_Y=2", -1},
    {"underscore_before_letter", "X_=2", "XA=1", -1},
    {"shorter_text_first", "PATH", "PATH=", -1},
    {"single_bytes_unsigned", "\x80", "\x7F", 1},
    {"half_width_katakana_after_letters", "\xA1", "z", 1},
    {"full_width_letters_as_upper_case", "\x82\x81", "\x82\x60", 0},
    {"full_width_z", "\x82\x9A", "\x82\x79", 0},
    {"past_full_width_z_not_folded", "\x82\x9B", "\x82\x7A", 1},
    // The second byte of a pair is no letter, so it is not folded.
    {"trail_byte_not_folded", "\x81\x61", "\x81\x41", 1},
    {"pair_compares_as_16_bits", "\x81\x40", "\xA1", 1},
    {"last_lead_byte_range", "\xFD", "\xFC\x40", -1},
    {"lead_byte_at_end_is_end", "ab\x81", "ab", 0},
    {"lead_byte_at_end_before_pair", "ab\x81", "ab\x81\x40", -1},
    {"empty_texts", "", "", 0},
};

TEST(CompareEntries, Cases) {
    for (const auto& c : compare_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sign(compare_entries(c.left, c.right)), c.expected);
        EXPECT_EQ(sign(compare_entries(c.right, c.left)), -c.expected);
    }
}

struct OrderCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> added;
    std::vector<std::string> expected;
};

// Entries that compare equal keep their insertion order, as the first two cases show. The last
// case shows that add_entry accepts an empty name and a name containing '=' as given.
TEST(EnvironmentList, KeepsEntriesSorted) {
    const OrderCase cases[] = {
        {"equal_entries_keep_order", {{"A", "b"}, {"a", "B"}}, {"A=b", "a=B"}},
        {"equal_entries_keep_order_reversed", {{"a", "B"}, {"A", "b"}}, {"a=B", "A=b"}},
        {"equals_sign_sorts_first", {{"X_Y", "2"}, {"X", "1"}}, {"X=1", "X_Y=2"}},
        {"underscore_sorts_before_letter", {{"XA", "1"}, {"X_", "2"}}, {"X_=2", "XA=1"}},
        {"inserted_between",
         {{"C", "3"}, {"A", "1"}, {"B", "2"}, {"a", "1"}},
         {"A=1", "a=1", "B=2", "C=3"}},
        {"unvalidated_texts", {{"", ""}, {"N=M", "v"}}, {"=", "N=M=v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentList list;
        for (const auto& [name, value] : c.added)
            list.add_entry(name, value);
        EXPECT_EQ(entries_of(list), c.expected);
    }
}

TEST(EnvironmentList, LaysOutBlock) {
    EnvironmentList empty;
    // An empty list still has a block: the two closing NUL bytes.
    EXPECT_EQ(empty.block_size(), 2);
    EXPECT_EQ(block_of(empty), "\0\0"s);

    EnvironmentList one;
    one.add_entry("GATEWAY_INTERFACE", "CGI/1.1");
    EXPECT_EQ(one.entries().front().size(), 25u);
    // The 25 text bytes, plus the entry's own NUL, plus the two closing NULs, give 28.
    EXPECT_EQ(one.block_size(), 28);
    EXPECT_EQ(block_of(one), "GATEWAY_INTERFACE=CGI/1.1\0\0\0"s);

    EnvironmentList two;
    two.add_entry("a", "B");
    two.add_entry("A", "b");
    two.add_entry("PATH", "");
    // "a=B" and "A=b" compare equal, so they stay in insertion order. An empty value still keeps
    // its '=' in the entry.
    EXPECT_EQ(block_of(two), "a=B\0A=b\0PATH=\0\0\0"s);
    // Building leaves the list as it was, so it builds the same block again.
    EXPECT_EQ(block_of(two), "a=B\0A=b\0PATH=\0\0\0"s);
}

struct VariablesCase {
    const char* name;
    std::string_view method;
    std::string_view query;
    std::string_view decoded_body;
    int free_slots;
    std::string_view path;
    std::string_view system_root;
    std::vector<std::string> expected_without_server_name;
};

// CONTENT_LENGTH appears only when the decoded body is non-empty, even for GET, and counts the
// body's bytes: "name=\x82\xA0" is 7. A negative free-slot count is written as it is.
TEST(CollectCgiVariables, AddsTheTenVariables) {
    const std::string server = "SERVER_SOFTWARE=Tevrano-Brakka-WWWServer1.2";
    const VariablesCase cases[] = {
        {"get_without_body",
         "GET",
         "",
         "",
         7,
         "/bin:/usr/bin",
         "",
         {"GATEWAY_INTERFACE=CGI/1.1", "HTTP_THREAD_COUNT=7", "PATH=/bin:/usr/bin", "QUERY_STRING=",
          "REQUEST_METHOD=GET", "SERVER_PROTOCOL=HTTP/1.0", server, "SystemRoot="}},
        {"post_with_decoded_body",
         "POST",
         "a=\x82\xA0",
         "name=\x82\xA0",
         0,
         "",
         "C:\\WINDOWS",
         {"CONTENT_LENGTH=7", "GATEWAY_INTERFACE=CGI/1.1", "HTTP_THREAD_COUNT=0",
          "PATH=", "QUERY_STRING=a=\x82\xA0", "REQUEST_METHOD=POST", "SERVER_PROTOCOL=HTTP/1.0",
          server, "SystemRoot=C:\\WINDOWS"}},
        {"negative_count",
         "GET",
         "",
         "x",
         -1,
         "",
         "",
         {"CONTENT_LENGTH=1", "GATEWAY_INTERFACE=CGI/1.1", "HTTP_THREAD_COUNT=-1",
          "PATH=", "QUERY_STRING=", "REQUEST_METHOD=GET", "SERVER_PROTOCOL=HTTP/1.0", server,
          "SystemRoot="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CgiRequest request{c.method, c.query, c.decoded_body, c.free_slots, no_deadline};
        EnvironmentList list;

        // Server values are passed in directly, so the expected entries do not depend on the test
        // process's environment.
        collect_cgi_variables(request, {"web01", c.path, c.system_root}, list);

        // SERVER_NAME sorts just before SERVER_PROTOCOL.
        std::vector<std::string> expected = c.expected_without_server_name;
        // Every expected list ends with SERVER_PROTOCOL, SERVER_SOFTWARE and SystemRoot. Because
        // case is ignored, "SY" sorts after "SE". Inserting at end() - 3 therefore puts
        // SERVER_NAME just before SERVER_PROTOCOL.
        auto protocol = expected.end() - 3;
        expected.insert(protocol, "SERVER_NAME=web01");
        EXPECT_EQ(entries_of(list), expected);
        // Block size is 2 closing bytes plus, for each entry, its length and its NUL.
        int size = 2;
        for (const std::string& entry : expected)
            size += static_cast<int>(entry.size()) + 1;
        EXPECT_EQ(list.block_size(), size);
    }
}

// The values a run hands on are the server's own at the time.
TEST(CollectCgiVariables, ServerValuesAreTheServersOwn) {
    // Compares server_values with the process's own PATH, SystemRoot and host name; an unset
    // variable is expected as empty text.
    ServerValues values = server_values();
    const char* path = std::getenv("PATH");
    const char* system_root = std::getenv("SystemRoot");
    EXPECT_EQ(values.path, path ? path : "");
    EXPECT_EQ(values.system_root, system_root ? system_root : "");
    EXPECT_EQ(values.host_name, text_of(host_name()));
}

} // namespace
