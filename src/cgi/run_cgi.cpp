#include "cgi/run_cgi.h"

#include "cgi/cgi_target.h"
#include "cgi/environment_list.h"
#include "common/blocking.h"
#include "common/console_text.h"
#include "common/fixed_text.h"
#include "platform/child_process.h"
#include "platform/console.h"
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

// The command as the console shows it: the words of the command line.
std::string shown_command(const CgiCommand& command) {
    std::string shown = command.interpreter;
    if (!shown.empty())
        shown += ' ';
    shown += command.path;
    shown += command.arguments;
    return console_safe(shown);
}

// Tells the operator what went wrong with the run, in a line of its own written
// together with the fixed text it explains, so that no other connection's
// output comes between them. Without a fixed text, the request's trace line is
// still open ("[n] "), and the line feed in front ends it.
void explain_failure(const CgiCommand& command, std::string_view what,
                     std::string_view fixed_text = {}) {
    std::string text(fixed_text);
    if (fixed_text.empty())
        text += '\n';
    text += "httpd: ";
    text += shown_command(command);
    text += ": ";
    text += what;
    text += '\n';
    platform::console_write(text);
}

// The environment block of the run, with its size; nothing when the memory
// for it cannot be obtained.
struct EnvironmentBlock {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
};

std::optional<EnvironmentBlock> build_environment(const CgiRequest& request) {
    try {
        EnvironmentList list;
        collect_cgi_variables(request, server_values(), list);
        EnvironmentBlock block{list.build_block(), static_cast<std::size_t>(list.block_size())};
        if (!block.bytes)
            return std::nullopt;
        return block;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace

// The block ends at the first empty line: a line feed, then nothing but
// carriage returns, then a line feed. The carriage returns matter on Windows,
// where a program that writes "\r\n" in text mode produces "\r\r\n". Output
// that opens with such a line end has an empty header block, and that line end
// itself is the block.
std::optional<std::size_t> cgi_header_block_length(std::span<const char> output) {
    std::string_view text(output.data(), output.size());
    // The end of a line end made of carriage returns and a line feed that
    // begins at `from`, if one does.
    auto line_end_at = [&](std::size_t from) -> std::optional<std::size_t> {
        std::size_t feed = text.find_first_not_of('\r', from);
        if (feed == std::string_view::npos || text[feed] != '\n')
            return std::nullopt;
        return feed + 1;
    };
    if (std::optional<std::size_t> opening = line_end_at(0))
        return opening;
    for (std::size_t feed = text.find('\n'); feed != std::string_view::npos;
         feed = text.find('\n', feed + 1)) {
        if (std::optional<std::size_t> end = line_end_at(feed + 1))
            return end;
    }
    return std::nullopt;
}

CgiResult run_cgi(const RequestTarget& target, const CgiRequest& request,
                  const ServerSettings& settings) {
    CgiResult result;
    CgiCommand command = cgi_command(target, settings);
    std::optional<EnvironmentBlock> block = build_environment(request);
    if (!block) {
        explain_failure(command, "no memory for its environment", start_error_text);
        return result;
    }

    platform::ChildRun run;
    run.command_line = command.interpreter;
    run.program_word = command.path;
    run.argument_words = command.arguments;
    run.environment_block = {block->bytes.get(), block->size};
    run.working_directory = settings.WEBCGI.data();
    run.input = request.decoded_body;
    // The handler's own deadline bounds the child too, so an overdue handler
    // never waits for a child.
    run.time_limit = std::min(deadline_after(cgi_time_limit_ms(settings)), request.deadline);
    run.output_cap = cgi_output_cap;
    std::string start_failure;
    run.start_failure = &start_failure;

    // Starting the child and waiting for it take a while on any system.
    about_to_block();
    switch (platform::run_child(run, result.output)) {
    case platform::ChildRunStatus::finished:
        result.header_length = cgi_header_block_length(result.output);
        if (result.header_length) {
            result.status = CgiStatus::finished;
            break;
        }
        result.status = CgiStatus::no_header_block;
        explain_failure(command,
                        result.output.empty()
                            ? "wrote nothing; nothing was sent"
                            : "wrote no blank line after its header block; nothing was sent");
        break;
    case platform::ChildRunStatus::start_failed:
        result.status = CgiStatus::start_failed;
        if (start_failure.empty())
            start_failure = "no reason given";
        explain_failure(command, "cannot be started: " + start_failure, start_error_text);
        break;
    case platform::ChildRunStatus::write_failed:
        result.status = CgiStatus::write_failed;
        explain_failure(command, "did not take its input; nothing was sent", write_error_text);
        break;
    case platform::ChildRunStatus::timed_out:
        result.status = CgiStatus::timed_out;
        explain_failure(command, "still running after " + std::to_string(settings.CGITIMEOUT) +
                                     " s (CGITIMEOUT); it was ended and nothing was sent");
        break;
    case platform::ChildRunStatus::output_too_large:
        result.status = CgiStatus::output_too_large;
        explain_failure(command, "wrote more than " + std::to_string(cgi_output_cap) +
                                     " bytes; it was ended and nothing was sent");
        break;
    }
    return result;
}

std::string_view cgi_status_text(CgiStatus status) {
    switch (status) {
    case CgiStatus::finished:
        break;
    case CgiStatus::start_failed:
        return "CGI Start Failed";
    case CgiStatus::write_failed:
        return "CGI Input Not Written";
    case CgiStatus::timed_out:
        return "CGI Timed Out";
    case CgiStatus::no_header_block:
        return "CGI No Header Block";
    case CgiStatus::output_too_large:
        return "CGI Output Too Large";
    }
    return {};
}
