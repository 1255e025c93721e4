// The floor of the benchmark: the least a server can do for the same
// requests. One epoll loop per core, each with a listening socket of its own
// on the same port (SO_REUSEPORT), every file of the site read into memory at
// start, the reply written from memory, no log, the connection closed after
// the reply as HTTP/1.0 without keep-alive does. It serves only what the
// benchmark asks for and is no server for anything else.
//
//   reference_server PORT DIRECTORY
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// The whole reply of each file, head and body, keyed by its URL path.
using Replies = std::map<std::string, std::string, std::less<>>;

const std::string not_found = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";

Replies load_site(const std::string& directory) {
    Replies replies;
    DIR* folder = opendir(directory.c_str());
    if (folder == nullptr) {
        std::perror(directory.c_str());
        std::exit(1);
    }
    while (dirent* entry = readdir(folder)) {
        const std::string path = directory + "/" + entry->d_name;
        struct stat info {};
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        std::ifstream file(path, std::ios::binary);
        const std::string body{std::istreambuf_iterator<char>(file), {}};
        const std::string name = entry->d_name;
        const char* type = name.ends_with(".html") ? "text/html" : "image/gif";
        replies["/" + name] = "HTTP/1.0 200 OK\r\nContent-Type: " + std::string(type) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
    }
    closedir(folder);
    return replies;
}

int listen_on(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4096) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

struct Connection {
    std::string head;
    const std::string* reply = nullptr;
    size_t sent = 0;
};

// One loop: accept, read the head up to its blank line, write the reply from
// memory, close. The listening socket is level-triggered; connections are
// watched for input until their head is in, then for output while the reply
// does not fit the socket buffer at once.
void serve(int port, const Replies& replies) {
    const int listener = listen_on(port);
    const int poller = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, Connection> connections;
    std::vector<epoll_event> ready(256);

    auto finish = [&](int fd) {
        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        connections.erase(fd);
    };
    auto write_some = [&](int fd, Connection& connection) {
        while (connection.sent < connection.reply->size()) {
            const ssize_t n = send(fd, connection.reply->data() + connection.sent,
                                   connection.reply->size() - connection.sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN) {
                    epoll_event out{};
                    out.events = EPOLLOUT;
                    out.data.fd = fd;
                    epoll_ctl(poller, EPOLL_CTL_MOD, fd, &out);
                    return;
                }
                break;
            }
            connection.sent += static_cast<size_t>(n);
        }
        finish(fd);
    };

    for (;;) {
        const int count = epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), -1);
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (client < 0)
                        break;
                    epoll_event in{};
                    in.events = EPOLLIN;
                    in.data.fd = client;
                    epoll_ctl(poller, EPOLL_CTL_ADD, client, &in);
                    connections[client];
                }
                continue;
            }
            Connection& connection = connections[fd];
            if (connection.reply != nullptr) {
                write_some(fd, connection);
                continue;
            }
            char buffer[2048];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                finish(fd);
                continue;
            }
            connection.head.append(buffer, static_cast<size_t>(n));
            if (connection.head.find("\r\n\r\n") == std::string::npos)
                continue;
            const size_t start = connection.head.find(' ') + 1;
            const size_t end = connection.head.find(' ', start);
            const std::string_view path =
                std::string_view(connection.head).substr(start, end - start);
            const auto found = replies.find(path);
            connection.reply = found == replies.end() ? &not_found : &found->second;
            write_some(fd, connection);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT DIRECTORY\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const Replies replies = load_site(argv[2]);
    const int port = std::atoi(argv[1]);
    std::vector<std::thread> loops;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i)
        loops.emplace_back(serve, port, std::cref(replies));
    for (auto& loop : loops)
        loop.join();
}
