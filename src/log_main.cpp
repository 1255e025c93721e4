// httpd-log: reads the server's access logs and writes them as the Combined
// Log Format in UTF-8, one line per access line, for the log analysers that
// people already use:
//
//   httpd-log httpd.log.old httpd.log | goaccess --log-format=COMBINED -
//
// The log itself keeps its own format; this is only a reader of it.

#include "logging/combined_line.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view program = "httpd-log";

constexpr std::string_view usage_text =
    "usage: httpd-log [--all] [FILE...]\n"
    "Writes the access lines of the server's log FILEs, in the order given (the\n"
    "rotated .old first, then the current one), as the Combined Log Format in\n"
    "UTF-8 on standard output. Without FILE, or for -, reads standard input.\n"
    "  --all   also write the connections that made no request: a refused\n"
    "          client as 444, a receive failure as 408 (timed out), 499 (closed\n"
    "          or reset by the client) or 444 (closed by the server)\n"
    "  --help  show this text\n";

// A line longer than any record of the server is no record of it; beyond this
// much, the rest of it is not kept, only its end looked for.
constexpr std::size_t longest_line = 64 * 1024;
// Output leaves in pieces of about this size.
constexpr std::size_t output_piece = 64 * 1024;

class Converter {
public:
    explicit Converter(NoRequestLines no_request) : no_request_(no_request) {}

    // Converts the bytes of one file, named `name` in messages, read by
    // `read` until it returns 0 (the end) or nothing (a failure). Returns
    // false when reading failed.
    bool convert(std::string_view name,
                 const std::function<std::optional<std::size_t>(std::span<char>)>& read) {
        name_ = name;
        line_number_ = 0;
        line_.clear();
        too_long_ = false;
        std::vector<char> buffer(output_piece);
        while (!output_failed_) {
            std::optional<std::size_t> count = read(buffer);
            if (!count)
                return false;
            if (*count == 0)
                break;
            take(std::string_view(buffer.data(), *count));
        }
        // Every record ends in a line end. A last line without one is a
        // record the server is still writing, or one cut short: what it
        // holds may be only the start of its URL, data or status.
        if (!output_failed_ && (!line_.empty() || too_long_)) {
            ++line_number_;
            report("no line end: a record still being written, or cut short");
            line_.clear();
            too_long_ = false;
        }
        return true;
    }

    // Writes what was converted. Once the output has failed, nothing more is
    // converted: the result is incomplete whatever follows.
    void flush() {
        if (!output_failed_ && !platform::write_output(output_))
            output_failed_ = true;
        output_.clear();
    }

    bool output_failed() const { return output_failed_; }

private:
    void take(std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t end = bytes.find('\n');
            std::string_view piece = bytes.substr(0, end);
            if (line_.size() + piece.size() > longest_line)
                too_long_ = true;
            else
                line_ += piece;
            if (end == std::string_view::npos)
                return;
            finish_line();
            bytes.remove_prefix(end + 1);
        }
    }

    void finish_line() {
        ++line_number_;
        if (too_long_) {
            report("longer than any record of the server");
        } else {
            ConvertedLine converted = convert_log_line(line_, no_request_, offset_);
            if (converted.outcome == LineOutcome::combined) {
                output_ += converted.text;
                output_ += '\n';
                if (output_.size() >= output_piece)
                    flush();
            } else if (converted.outcome == LineOutcome::unreadable) {
                report(converted.text);
            }
        }
        line_.clear();
        too_long_ = false;
    }

    void report(std::string_view reason) {
        // What was converted so far comes out first, so that the two streams,
        // read together, keep their order.
        flush();
        platform::error_write(std::string(program) + ": " + name_ + ":" +
                              std::to_string(line_number_) + ": " + std::string(reason) +
                              "; line skipped\n");
    }

    // The zone's offset changes at most twice a year; it is asked again only
    // when the hour changes.
    int offset_of(const platform::LocalTime& time) {
        bool same_hour = cached_ && cached_time_.year == time.year &&
                         cached_time_.month == time.month && cached_time_.day == time.day &&
                         cached_time_.hour == time.hour;
        if (!same_hour) {
            cached_time_ = time;
            cached_offset_ = platform::zone_offset_minutes(time);
            cached_ = true;
        }
        return cached_offset_;
    }

    NoRequestLines no_request_;
    ZoneOffset offset_ = [this](const platform::LocalTime& time) { return offset_of(time); };
    std::string name_;
    std::uint64_t line_number_ = 0;
    std::string line_;
    bool too_long_ = false;
    std::string output_;
    bool output_failed_ = false;
    bool cached_ = false;
    platform::LocalTime cached_time_;
    int cached_offset_ = 0;
};

void error(std::string_view text) {
    platform::error_write(std::string(program) + ": " + std::string(text) + "\n");
}

} // namespace

int main(int argc, char** argv) {
    NoRequestLines no_request = NoRequestLines::left_out;
    std::vector<std::string> files;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (!options_end && argument == "--") {
            options_end = true;
        } else if (!options_end && argument == "--all") {
            no_request = NoRequestLines::written;
        } else if (!options_end && argument == "--help") {
            platform::console_write(usage_text);
            return 0;
        } else if (!options_end && argument.size() > 1 && argument.starts_with('-')) {
            error("unknown option " + std::string(argument));
            platform::error_write(usage_text);
            return 2;
        } else {
            files.emplace_back(argument);
        }
    }
    if (files.empty())
        files.emplace_back("-");

    Converter converter(no_request);
    int status = 0;
    for (const std::string& name : files) {
        bool read_whole;
        if (name == "-") {
            read_whole = converter.convert("standard input", platform::read_standard_input);
        } else {
            std::uint64_t size = 0;
            platform::File file = platform::open_regular_file(name.c_str(), size);
            if (!file.valid()) {
                converter.flush();
                error(name + ": cannot be opened as a file");
                status = 1;
                continue;
            }
            read_whole = converter.convert(name, [&file](std::span<char> buffer) {
                return platform::read_file(file, buffer);
            });
        }
        if (!read_whole) {
            converter.flush();
            error(name + ": reading failed; the rest of it is left out");
            status = 1;
        }
        if (converter.output_failed())
            break;
    }
    converter.flush();
    if (converter.output_failed()) {
        error("standard output cannot be written; the output is incomplete");
        return 1;
    }
    return status;
}
