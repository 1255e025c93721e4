#include "cgi/run_cgi.h"

#include "cgi/cgi_target.h"
#include "cgi/environment_list.h"
#include "common/blocking.h"
#include "common/fixed_text.h"
#include "dispatch/send.h"
#include "platform/child_process.h"
#include "platform/console.h"
#include "request/request_context.h"
#include "request/request_head.h"
#include "request/static_reply.h"
#include "startup/server_settings.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view start_error_text = "CreateProcess ERROR\n";
constexpr std::string_view write_error_text = "WriteFile Error\n";

// The end of the access line of a CGI request that sent nothing, saying why.
constexpr std::string_view start_failed_status = "CGI Start Failed";
constexpr std::string_view write_failed_status = "CGI Input Not Written";
constexpr std::string_view timed_out_status = "CGI Timed Out";
constexpr std::string_view no_header_status = "CGI No Header Block";
constexpr std::string_view too_large_status = "CGI Output Too Large";

// Ends the access line with `status` and tells the operator what went wrong
// with the run, in a line of its own written together with the fixed text it
// explains, so that no other connection's output comes between them. Without
// a fixed text, the request's trace line is still open ("[n] "), and the line
// feed in front ends it.
void fail_run(RequestContext &context, std::string_view status, std::string_view what,
              std::string_view fixed_text = {}) {
    (void)copy_into(context.status_text, status);
    std::string text(fixed_text);
    if (fixed_text.empty())
        text += '\n';
    text += "httpd: ";
    text += console_safe(text_of(context.work_text));
    text += ": ";
    text += what;
    text += '\n';
    platform::console_write(text);
}

// The end of the first occurrence of `pattern` in `output`, if any.
std::optional<std::size_t> end_of_first(std::string_view output, std::string_view pattern) {
    std::size_t found = output.find(pattern);
    if (found == std::string_view::npos)
        return std::nullopt;
    return found + pattern.size();
}

// The environment block of the run, with its size; nothing when the memory
// for it cannot be obtained.
struct EnvironmentBlock {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
};

std::optional<EnvironmentBlock> build_environment(RequestContext &context) {
    try {
        EnvironmentList list;
        collect_cgi_variables(context, list);
        EnvironmentBlock block{list.build_block(), static_cast<std::size_t>(list.block_size())};
        if (!block.bytes)
            return std::nullopt;
        return block;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

// Sends the reply head with the length of the body behind the child's header
// block, then the child's output unchanged. Output without a blank line has no
// body to measure, and then nothing is sent.
void relay_output(RequestContext &context, std::span<const char> output) {
    std::optional<std::size_t> header_length = cgi_header_block_length(output);
    if (!header_length) {
        fail_run(context, no_header_status,
                 output.empty() ? "wrote nothing; nothing was sent"
                                : "wrote no blank line after its header block; nothing was sent");
        return;
    }
    auto body_length = static_cast<std::int64_t>(output.size() - *header_length);
    std::size_t head_length = format_reply_head(context.work_text, body_length);
    platform::MoreFollows more = output.empty() ? platform::MoreFollows::no : platform::MoreFollows::yes;
    if (send_text(context.ticket, std::string_view(context.work_text.data(), head_length), more) != 0)
        return;
    (void)send_bytes(context.ticket, output);
}

} // namespace

// A blank line that opens the output ends an empty header block, and that line
// end itself is the block: "\r\n" counts 2 bytes, "\n" 1. Otherwise the block
// runs through the first "\r\n\r\n" or "\n\n", whichever ends first.
std::optional<std::size_t> cgi_header_block_length(std::span<const char> output) {
    std::string_view text(output.data(), output.size());
    if (text.starts_with("\n"))
        return 1;
    if (text.starts_with("\r\n"))
        return 2;
    std::optional<std::size_t> crlf_end = end_of_first(text, "\r\n\r\n");
    std::optional<std::size_t> lf_end = end_of_first(text, "\n\n");
    if (crlf_end && lf_end)
        return std::min(*crlf_end, *lf_end);
    return crlf_end ? crlf_end : lf_end;
}

void run_cgi(RequestContext &context) {
    const ServerSettings &settings = server_settings();
    build_cgi_command_line(context, settings);
    std::optional<EnvironmentBlock> block = build_environment(context);
    if (!block) {
        fail_run(context, start_failed_status, "no memory for its environment",
                 start_error_text);
        return;
    }

    platform::ChildRun run;
    run.command_line = text_of(context.work_text);
    run.environment_block = {block->bytes.get(), block->size};
    run.working_directory = context.cgi_directory.data();
    run.input = text_of(context.decoded_body);
    // The handler's own deadline bounds the child too, so an overdue handler
    // never waits for a child.
    run.time_limit = std::min(deadline_after(cgi_time_limit_ms(settings)), context.ticket.deadline);
    run.output_cap = cgi_output_cap;
    std::string start_failure;
    run.start_failure = &start_failure;

    std::vector<char> output;
    // Starting the child and waiting for it take a while on any system.
    about_to_block();
    switch (platform::run_child(run, output)) {
    case platform::ChildRunStatus::finished:
        break;
    case platform::ChildRunStatus::start_failed:
        if (start_failure.empty())
            start_failure = "no reason given";
        fail_run(context, start_failed_status, "cannot be started: " + start_failure,
                 start_error_text);
        return;
    case platform::ChildRunStatus::write_failed:
        fail_run(context, write_failed_status, "did not take its input; nothing was sent",
                 write_error_text);
        return;
    case platform::ChildRunStatus::timed_out:
        fail_run(context, timed_out_status,
                 "still running after " + std::to_string(settings.CGITIMEOUT) +
                     " s (CGITIMEOUT); it was ended and nothing was sent");
        return;
    case platform::ChildRunStatus::output_too_large:
        fail_run(context, too_large_status,
                 "wrote more than " + std::to_string(cgi_output_cap) +
                     " bytes; it was ended and nothing was sent");
        return;
    }
    block.reset();
    relay_output(context, output);
}
