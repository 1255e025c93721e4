#pragma once

#include "common/deadline.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct RequestTarget;
struct ServerSettings;

// The most output kept from one CGI child; a child that writes more is ended
// and nothing is sent.
inline constexpr std::size_t cgi_output_cap = 4 * 1024 * 1024;

// The length of the child's header block, through its first empty line: a line
// feed, any number of carriage returns, a line feed ("\r\n\r\n", "\n\n",
// "\r\r\n\r\r\n"). Output that opens with carriage returns and a line feed
// has that line end as its block. Nothing when there is no empty line.
std::optional<std::size_t> cgi_header_block_length(std::span<const char> output);

// What a CGI run is given of its request.
struct CgiRequest {
    std::string_view method;
    std::string_view query;        // decoded
    std::string_view decoded_body; // what the child reads on its standard input
    std::int32_t free_slots_at_start = 0;
    // The connection's own deadline, which bounds the child too.
    Deadline deadline = no_deadline;
};

enum class CgiStatus {
    finished,         // the child ended and wrote a header block: its output is the reply
    start_failed,     // the program could not be started; nothing ran
    write_failed,     // the child did not take its input; it was ended
    timed_out,        // still running at CGITIMEOUT or the handler's deadline; ended
    no_header_block,  // the child ended without a blank line behind its header block
    output_too_large, // the child wrote more than the cap; it was ended
    // In every case but `finished` nothing is sent, and the console says why.
};

struct CgiResult {
    CgiStatus status = CgiStatus::start_failed;
    std::vector<char> output;                 // all the child wrote, when it finished
    std::optional<std::size_t> header_length; // of its header block, when finished
};

// Runs the target's program with the request's environment and body, and
// collects what it writes. A run that leaves nothing to send says why on the
// console.
CgiResult run_cgi(const RequestTarget& target, const CgiRequest& request,
                  const ServerSettings& settings);

// The end of the access line of a CGI request that sent nothing, saying why;
// empty for a run that finished with a header block.
std::string_view cgi_status_text(CgiStatus status);
