// Real servers from Debian's packages for the download tests, started by a test on 127.0.0.1 with
// a private configuration and private folders: nginx as the origin, squid as the proxy.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/download.h"
#include "tests/download/event_log.h"

inline const char kNginx[] = "/usr/sbin/nginx";

inline bool CanConnect(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(socket);
    return connected;
}

// Ends a server the test started, and reaps it; *pid is then -1.
inline void StopChild(pid_t* pid) {
    if (*pid <= 0) return;
    kill(*pid, SIGTERM);
    int status = 0;
    waitpid(*pid, &status, 0);
    *pid = -1;
}

// One server block: plain HTTP, or TLS with a certificate of the test authority's folder
// (TILVORO_TEST_PKI, made by tests/support/make-test-pki); directives go inside the block.
struct NginxServer {
    int port;
    std::string certificate;  // empty: plain HTTP
    std::string directives;
};

inline std::string PkiFile(const std::string& name) {
    const char* folder = std::getenv("TILVORO_TEST_PKI");
    return std::string(folder == nullptr ? "" : folder) + "/" + name;
}

// One nginx in the foreground, serving a folder from each server block; every request is logged
// to access.log in the prefix as "port request-uri cookie range", and to sent.log as "port
// body-bytes-sent". Stopped and reaped by Stop or the destructor.
class Nginx {
public:
    Nginx(const std::filesystem::path& prefix, const std::filesystem::path& root,
          const std::vector<NginxServer>& servers)
        : prefix_(prefix), servers_(servers) {
        const std::string p = prefix.string();
        std::string config =
            "daemon off;\nmaster_process off;\npid " + p + "/nginx.pid;\nerror_log " + p +
            "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
            "  log_format requests '$server_port $request_uri \"$http_cookie\" \"$http_range\"';\n"
            "  access_log " +
            p + "/access.log requests;\n  log_format sent '$server_port $body_bytes_sent';\n  access_log " +
            p + "/sent.log sent;\n  client_body_temp_path " + p + "/body;\n  proxy_temp_path " + p +
            "/proxy;\n  fastcgi_temp_path " + p + "/fastcgi;\n  uwsgi_temp_path " + p +
            "/uwsgi;\n  scgi_temp_path " + p + "/scgi;\n";
        for (const NginxServer& server : servers) {
            config += "  server {\n    listen 127.0.0.1:" + std::to_string(server.port);
            if (!server.certificate.empty()) {
                config += " ssl;\n    ssl_certificate " + PkiFile(server.certificate + ".crt") +
                          ";\n    ssl_certificate_key " + PkiFile(server.certificate + ".key");
            }
            config += ";\n    root " + root.string() + ";\n" + server.directives + "  }\n";
        }
        config += "}\n";
        WriteWholeFile(prefix / "nginx.conf", config);
        const std::string configPath = (prefix / "nginx.conf").string();
        const std::string prefixArg = p + "/";
        char* argv[] = {const_cast<char*>(kNginx),
                        const_cast<char*>("-p"),
                        const_cast<char*>(prefixArg.c_str()),
                        const_cast<char*>("-e"),
                        const_cast<char*>("stderr"),
                        const_cast<char*>("-c"),
                        const_cast<char*>(configPath.c_str()),
                        nullptr};
        if (posix_spawn(&pid_, kNginx, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        for (int i = 0; pid_ > 0 && i < 250 && !Running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Nginx() { Stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool Running() const {
        if (pid_ <= 0) return false;
        for (const NginxServer& server : servers_) {
            if (!CanConnect(server.port)) return false;
        }
        return true;
    }

    // Ends nginx. A request is logged as soon as its last byte is handed to the system, so by
    // then the log holds every request whose reply a client has read in full.
    void Stop() { StopChild(&pid_); }

    // The body bytes nginx sent for the requests of one server block, after Stop.
    int64_t SentBytes(int port) const {
        int64_t sent = 0;
        std::istringstream log(ReadWholeFile(prefix_ / "sent.log"));
        for (std::string line; std::getline(log, line);) {
            const size_t space = line.find(' ');
            if (line.substr(0, space) == std::to_string(port)) sent += std::stoll(line.substr(space + 1));
        }
        return sent;
    }

    // The logged requests of one server block, after Stop.
    std::vector<std::string> LoggedRequests(int port) const {
        std::vector<std::string> lines;
        std::istringstream log(ReadWholeFile(prefix_ / "access.log"));
        const std::string mark = std::to_string(port) + " ";
        for (std::string line; std::getline(log, line);) {
            if (line.compare(0, mark.size(), mark) == 0) lines.push_back(line.substr(mark.size()));
        }
        return lines;
    }

private:
    std::filesystem::path prefix_;
    std::vector<NginxServer> servers_;
    pid_t pid_ = -1;
};

// The file's requests as logged: the first piece, the rest of the first segment, then one request
// per further connection for its segment, every range closed.
inline void ExpectClosedRangesOverFiveConnections(const std::vector<std::string>& logged,
                                                  const std::string& prefix, int64_t length) {
    const auto range = [&prefix](int64_t from, int64_t to) {
        return prefix + "\"bytes=" + std::to_string(from) + "-" + std::to_string(to - 1) + "\"";
    };
    const int64_t segment = length / 5;
    std::multiset<std::string> expected = {range(0, 20480), range(20480, segment)};
    for (int64_t i = 1; i < 5; ++i) expected.insert(range(segment * i, i == 4 ? length : segment * (i + 1)));
    EXPECT_EQ(std::multiset<std::string>(logged.begin(), logged.end()), expected);
}

inline void ExpectCompleteOverFiveConnections(const std::string& savedPath, const std::string& content) {
    EXPECT_TRUE(g_eventLog.completeAtEnd);
    EXPECT_EQ(ReadWholeFile(savedPath), content);
    const std::vector<RecordedEvent> events = TakeEvents();
    EXPECT_EQ(EventsWithCode(events, kEventConnectionStarted).size(), 5u);
    EXPECT_EQ(EventsWithCode(events, kEventConnectionEnded).size(), 5u);
    EXPECT_TRUE(EventsWithCode(events, kEventConnectionGaveUp).empty());
    EXPECT_EQ(events.back().third, static_cast<int64_t>(content.size()));
}

inline const char kSquid[] = "/usr/sbin/squid";

// One squid in the foreground as an HTTP proxy on port, nothing cached, every request logged to
// access.log in the prefix as "METHOD address". Host names are looked up in hostsLines (lines of
// an /etc/hosts file) first, so a name can be made to resolve only through the proxy. Stopped and
// reaped by Stop or the destructor.
class Squid {
public:
    Squid(const std::filesystem::path& prefix, int port, const std::string& hostsLines) : port_(port) {
        const std::string p = prefix.string();
        std::filesystem::create_directories(prefix);
        // Started as root, squid works as the proxy user, who must write its logs here.
        if (geteuid() == 0) chmod(p.c_str(), 0777);
        WriteWholeFile(prefix / "hosts", hostsLines);
        std::string config = "http_port 127.0.0.1:" + std::to_string(port) + "\npid_filename " + p +
                             "/squid.pid\nlogformat requests %rm %ru\naccess_log stdio:" + p +
                             "/access.log requests\ncache_log " + p +
                             "/cache.log\ncache_store_log none\n"
                             "coredump_dir " +
                             p + "\ncache deny all\nhosts_file " + p +
                             "/hosts\n"
                             "http_access allow all\nshutdown_lifetime 0 seconds\nnetdb_filename none\n"
                             "pinger_enable off\nlogfile_rotate 0\n";
        if (geteuid() == 0) config += "cache_effective_user proxy\n";
        WriteWholeFile(prefix / "squid.conf", config);
        const std::string configPath = (prefix / "squid.conf").string();
        char* argv[] = {const_cast<char*>(kSquid), const_cast<char*>("-N"), const_cast<char*>("-f"),
                        const_cast<char*>(configPath.c_str()), nullptr};
        if (posix_spawn(&pid_, kSquid, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        for (int i = 0; pid_ > 0 && i < 250 && !CanConnect(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        prefix_ = prefix;
    }
    ~Squid() { Stop(); }
    Squid(const Squid&) = delete;
    Squid& operator=(const Squid&) = delete;

    bool Running() const { return pid_ > 0 && CanConnect(port_); }
    std::string Proxy() const { return "127.0.0.1:" + std::to_string(port_); }

    // Ends squid, which writes out its log on the way.
    void Stop() { StopChild(&pid_); }

    // The logged requests, after Stop; connections that sent none (the probes that wait for the
    // start) are logged with the method "-" and left out.
    std::vector<std::string> LoggedRequests() const {
        std::vector<std::string> lines;
        std::istringstream log(ReadWholeFile(prefix_ / "access.log"));
        for (std::string line; std::getline(log, line);) {
            if (line.compare(0, 2, "- ") != 0) lines.push_back(line);
        }
        return lines;
    }

private:
    std::filesystem::path prefix_;
    int port_;
    pid_t pid_ = -1;
};
