#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

struct ServerSettings;

// The longest CGI program name or Perl command line, terminator included.
inline constexpr std::size_t cgi_command_size = 128;

// Where a GET or POST goes.
enum class TargetKind {
    static_file,       // the file at the local path, or "404 Not Found"
    cgi_program,       // the program `command` names under WEBCGI
    perl_script,       // the Perl command line in `command`
    named_application, // CGINAME under WEBCGI, for the URL "app.cgi"
    // A CGI name or Perl command too long for `command`: a cut one could name
    // another program, and the static reply would send a script's source, so
    // the request gets "404 Not Found".
    refused,
};

struct RequestTarget {
    TargetKind kind = TargetKind::static_file;
    std::array<char, cgi_command_size> command{};
    // Where the script's path begins in a Perl command: the path is one word,
    // blanks and all; the interpreter's text before it is split.
    std::size_t script_offset = 0;
};

// Selects the target of a request. `url` is the whole URL as received, its
// query included: a '.' in the query counts when the path before it has none.
// `local_path` is the mapped path without its query, and `path_refused` tells
// that it must not reach the file system (a ".." segment, a reserved name, a
// path or URL too long); then nothing is probed and no script is read. The
// only questions put to the system are whether the program exists under
// WEBCGI and what the script's "#!" line says.
RequestTarget classify_target(std::string_view url, std::string_view local_path, bool path_refused,
                              const ServerSettings& settings);

// The command of a CGI run. A path is one word even when it holds blanks; the
// rest is split at blanks.
struct CgiCommand {
    std::string interpreter; // a "#!" line's interpreter and options, or the default
    std::string path;        // the program's path, or the script's
    std::string arguments;   // what follows the first word of CGINAME
};

// The command of a CGI target: the Perl command as it stands, the program under
// WEBCGI, or CGINAME under WEBCGI for the named application. The child runs in
// WEBCGI.
CgiCommand cgi_command(const RequestTarget& target, const ServerSettings& settings);
