#pragma once

#include <string_view>

struct RequestContext;
struct ServerSettings;

// Sets cgi_command to the CGI program's name (URL stem with ".exe") when that
// program exists under WEBCGI, and is_perl for a ".pl" URL. Sets cgi_refused
// when the name does not fit cgi_command; probes nothing for a ".." segment.
void classify_cgi_url(RequestContext& context, const ServerSettings& settings);

// Replaces cgi_command with the Perl command line: the interpreter of the
// script's "#!" line, or the default interpreter, then the script's path. Sets
// cgi_refused when the command does not fit cgi_command.
void build_perl_command(RequestContext& context);

// True when the request goes to the CGI gateway: the URL after its first
// character is "app.cgi", or a CGI name or Perl command was found. False for a
// request with cgi_refused set; the caller answers it with "404 Not Found",
// never with the static reply, which would send a script's source.
bool is_cgi_request(const RequestContext& context);

// The command of a CGI run, in views of the request's fields. A path is one
// word even when it holds blanks; the rest is split at blanks.
struct CgiCommand {
    std::string_view interpreter; // a "#!" line's interpreter and options, or the default
    std::string_view path;        // the program's path, or the script's
    std::string_view arguments;   // what follows the first word of CGINAME
};

// Writes the command line into work_text and the working directory into
// cgi_directory, and returns the command's parts, which view work_text.
CgiCommand build_cgi_command_line(RequestContext& context, const ServerSettings& settings);
