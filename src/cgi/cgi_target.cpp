#include "cgi/cgi_target.h"

#include "common/extension_selection.h"
#include "common/fixed_text.h"
#include "common/mapped_path.h"
#include "platform/conventions.h"
#include "platform/file.h"
#include "platform/process.h"
#include "startup/server_settings.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view program_extension = ".cgi";
constexpr std::string_view script_extension = ".pl";
constexpr std::string_view named_application = "app.cgi";
// The composition area of a path or command line, before it is checked to fit.
constexpr std::size_t composition_size = 2048;
// At most this many bytes of the first line are read; the rest of the script
// is the interpreter's business.
constexpr std::size_t interpreter_line_limit = 254;

// Whether `path` needs no current directory in front of it to name the same
// file from another working directory.
bool is_absolute_path(std::string_view path) {
    if (!path.empty() && (path[0] == '/' || path[0] == platform::path_separator))
        return true;
    // A drive letter only means something where '\' is the separator.
    return platform::path_separator == '\\' && path.size() >= 2 && path[1] == ':';
}

// Cuts the line end of an interpreter line. The bytes are taken as signed, so
// a byte from 0x80 up counts as a control byte too, like CR and LF.
void cut_line_end(std::span<char> line) {
    std::size_t length = text_of(line).size();
    if (length < 2)
        return;
    if (static_cast<signed char>(line[length - 2]) < 16)
        line[length - 2] = '\0';
    else if (static_cast<signed char>(line[length - 1]) < 16)
        line[length - 1] = '\0';
}

using InterpreterLine = std::array<char, interpreter_line_limit + 1>;

// Reads the script's "#!" line into `line`, its end cut. Returns false when
// the script cannot be opened or has no such line.
bool read_interpreter_line(const std::string& script_path, InterpreterLine& line) {
    // Opening a FIFO for a line read would block the handler past every
    // deadline, so only a regular file is opened, and the line is read from
    // that same open file: nothing can be put in its place in between.
    std::uint64_t size = 0;
    platform::File script = platform::open_regular_file(script_path.c_str(), size);
    if (!script.valid())
        return false;
    std::array<char, interpreter_line_limit> start{};
    std::optional<std::size_t> got = platform::read_file(script, start);
    if (!got || *got == 0)
        return false;
    // The line with its line feed, as a line read keeps it.
    std::string_view first(start.data(), *got);
    if (std::size_t end = first.find('\n'); end != std::string_view::npos)
        first = first.substr(0, end + 1);
    (void)copy_into(line, first);
    if (!text_of(line).starts_with("#!"))
        return false;
    cut_line_end(line);
    return true;
}

// The script's path as the child sees it. The child runs in the CGI directory,
// so a path relative to the server's directory gets that directory in front.
// Returns false when the path does not fit `script`: it is part of a command
// that must fit a field of the same size.
bool form_script_path(std::string_view local_path, std::span<char> script) {
    if (is_absolute_path(local_path))
        return copy_into(script, local_path);
    if (!platform::current_directory(script))
        return false;
    char separator[] = {platform::path_separator, '\0'};
    return append_into(script, separator) && append_into(script, local_path);
}

// The Perl command line for the script at `local_path` into the target's
// command: the interpreter of its "#!" line, or the default interpreter, then
// the script's path. False when it does not fit, as a cut command would run
// another program or script.
bool form_perl_command(std::string_view local_path, RequestTarget& target) {
    std::string path(local_path);
    InterpreterLine line{};
    const char* interpreter = platform::default_perl_interpreter;
    if (read_interpreter_line(path, line))
        interpreter = line.data() + 2;
    std::array<char, cgi_command_size> script{};
    std::array<char, composition_size> composed{};
    if (!form_script_path(local_path, script) ||
        !format_into(composed, "%s %s", interpreter, script.data()) ||
        !copy_into(target.command, text_of(composed)))
        return false;
    target.script_offset = std::string_view(interpreter).size() + 1;
    return true;
}

// The program's name under WEBCGI into `command`, when it fits and the whole
// path fits too.
bool form_program_name(std::string_view stem, std::string_view extension,
                       const ServerSettings& settings, std::span<char> command) {
    std::array<char, composition_size> path{};
    return copy_into(command, stem) && append_into(command, extension) &&
           format_into(path, "%s%c%s", settings.WEBCGI.data(), platform::path_separator,
                       command.data());
}

} // namespace

RequestTarget classify_target(std::string_view url, std::string_view local_path, bool path_refused,
                              const ServerSettings& settings) {
    RequestTarget target;
    // The named application is told by the URL alone, before its query.
    if (before_question_mark(url_after_first(url)) == named_application)
        target.kind = TargetKind::named_application;
    if (extension_selection_off(text_of(settings.CGIDIR)))
        return target;
    // A ".." segment must not reach the file system, not even as a probe; the
    // static reply refuses such a path.
    if (path_refused || has_dot_dot_segment(mapped_part(url)))
        return target;

    std::string_view rest = url_after_first(url);
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos)
        return target;
    std::string_view stem = rest.substr(0, dot + 1);
    std::string_view from_dot = rest.substr(dot);
    RequestTarget selected;
    if (from_dot.starts_with(script_extension)) {
        // A script runs from the document directory: its name under WEBCGI
        // only has to fit.
        selected.kind = TargetKind::perl_script;
        if (!form_program_name(stem, "pl", settings, selected.command) ||
            !form_perl_command(local_path, selected))
            return RequestTarget{TargetKind::refused, {}, 0};
        return selected;
    }
    if (!from_dot.starts_with(program_extension))
        return target;
    if (!form_program_name(stem, "exe", settings, selected.command))
        return RequestTarget{TargetKind::refused, {}, 0};
    // The name is tested literally: a '*' or '?' from the URL is no wildcard.
    std::array<char, composition_size> path{};
    (void)format_into(path, "%s%c%s", settings.WEBCGI.data(), platform::path_separator,
                      selected.command.data());
    if (!platform::path_exists(path.data()))
        return target;
    selected.kind = TargetKind::cgi_program;
    return selected;
}

CgiCommand cgi_command(const RequestTarget& target, const ServerSettings& settings) {
    CgiCommand command;
    if (target.kind == TargetKind::perl_script) {
        std::string_view line = text_of(target.command);
        std::size_t offset = std::min(target.script_offset, line.size());
        command.interpreter = line.substr(0, offset == 0 ? 0 : offset - 1);
        command.path = line.substr(offset);
        return command;
    }
    command.path = text_of(settings.WEBCGI);
    command.path += platform::path_separator;
    if (target.kind == TargetKind::cgi_program) {
        // The name in the URL is one word.
        command.path += text_of(target.command);
        return command;
    }
    // CGINAME may carry arguments after its first word.
    std::string_view name = text_of(settings.CGINAME);
    std::size_t blank = std::min(name.find_first_of(" \t"), name.size());
    command.path += name.substr(0, blank);
    command.arguments = name.substr(blank);
    return command;
}
