#include "request/static_reply.h"

#include "common/extension_selection.h"
#include "common/fixed_text.h"
#include "common/mapped_path.h"
#include "dispatch/send.h"
#include "platform/conventions.h"
#include "platform/file.h"
#include "request/request_context.h"
#include "startup/server_settings.h"

#include <array>
#include <cinttypes>

namespace {

// The one place that decides whether the mapped part of a URL may reach the
// file system. Rules of a platform whose file system gives special meaning to
// more names (drive colons, device names) join the dot-dot test here.
bool mapped_part_refused(std::string_view mapped, const ServerSettings& settings) {
    bool scripts_selected = !extension_selection_off(text_of(settings.CGIDIR));
    return has_dot_dot_segment(mapped) || platform::mapped_path_reserved(mapped, scripts_selected);
}

} // namespace

void map_local_path(RequestContext& context, const ServerSettings& settings) {
    std::string_view url = text_of(context.url);
    std::string_view rest = url_after_first(url);
    std::string_view mapped = mapped_part(url);

    context.path_refused = mapped_part_refused(mapped, settings);
    std::string_view root = text_of(settings.WEBROOT);
    const char separator = platform::path_separator;
    bool fits = compose_into(context.local_path, {root, {&separator, 1}});
    std::size_t used = text_of(context.local_path).size();
    for (char c : rest) {
        if (!fits || used + 1 >= context.local_path.size()) {
            fits = false;
            break;
        }
        context.local_path[used++] = c == '/' ? platform::path_separator : c;
    }
    context.local_path[used] = '\0';
    // Only the part in front of the '?' reaches the file system; a query cut
    // off here is cut off anyway before anything reads the path. A path that
    // does not fit whole is refused rather than served cut.
    std::size_t path_length = root.size() + 1 + mapped.size();
    if (path_length >= context.local_path.size())
        context.path_refused = true;
}

void cut_at_question_mark(std::span<char> field) {
    std::string_view text = text_of(field);
    std::size_t mark = text.find('?');
    if (mark != std::string_view::npos)
        field[mark] = '\0';
}

std::size_t format_reply_head(std::span<char> head, std::int64_t length) {
    if (length < 0)
        (void)format_into(
            head, "HTTP/1.0 200 OK\r\nContent-Length: %" PRId64 "\r\nConnection: Keep-Alive\r\n",
            length);
    else
        (void)compose_into(head, {"HTTP/1.0 200 OK\r\nContent-Length: ",
                                  DecimalText(static_cast<unsigned long long>(length)),
                                  "\r\nConnection: Keep-Alive\r\n"});
    return text_of(head).size();
}

ContentClass content_class(std::string_view local_path) {
    if (local_path.size() < 2)
        return ContentClass::text;
    std::size_t dot = local_path.rfind('.');
    if (dot == std::string_view::npos || local_path.substr(dot).starts_with(".html"))
        return ContentClass::text;
    return ContentClass::image;
}

void send_not_found(RequestContext& context) {
    if (!context.ticket.cancelled)
        (void)send_text(context.ticket, not_found_text);
    (void)copy_into(context.status_text, not_found_text);
}

void send_static_reply(RequestContext& context) {
    if (context.ticket.cancelled)
        return;
    if (context.path_refused) {
        send_not_found(context);
        return;
    }
    std::uint64_t size = 0;
    platform::File file = platform::open_regular_file(context.local_path.data(), size);
    if (!file.valid()) {
        send_not_found(context);
        return;
    }

    // The head and the content-type line are both our own bytes, so they leave
    // in one piece; the body then streams from the file in constant memory,
    // and a short one goes out in the same packet as the head.
    std::array<char, reply_head_size> head{};
    format_reply_head(head, static_cast<std::int64_t>(size));
    bool is_text = content_class(text_of(context.local_path)) == ContentClass::text;
    (void)append_into(head, is_text ? text_content_type : image_content_type);
    platform::MoreFollows more = size > 0 ? platform::MoreFollows::yes : platform::MoreFollows::no;
    if (send_text(context.ticket, text_of(head), more) != 0)
        return;
    // A file that shrinks while it is sent leaves the connection short of the
    // announced length: the client sees a cut reply, never padding. Nothing
    // more can be done for this connection, so the result is not examined.
    (void)send_file(context.ticket, std::move(file), size);
}
