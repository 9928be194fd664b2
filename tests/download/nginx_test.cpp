// The service against a real nginx from Debian's packages, started on 127.0.0.1 by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "download/download.h"
#include "tests/download/event_log.h"
#include "tests/download/test_server.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const char kNginx[] = "/usr/sbin/nginx";

bool CanConnect(int port) {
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

// One nginx in the foreground, serving a folder; stopped and reaped by the destructor.
class Nginx {
public:
    Nginx(const std::filesystem::path& prefix, const std::filesystem::path& root) {
        port_ = FindClosedPort();
        const std::string p = prefix.string();
        const std::string config = "daemon off;\nmaster_process off;\npid " + p + "/nginx.pid;\nerror_log " + p +
                                   "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                   "  client_body_temp_path " + p + "/body;\n  proxy_temp_path " + p + "/proxy;\n"
                                   "  fastcgi_temp_path " + p + "/fastcgi;\n  uwsgi_temp_path " + p + "/uwsgi;\n"
                                   "  scgi_temp_path " + p + "/scgi;\n  server {\n    listen 127.0.0.1:" +
                                   std::to_string(port_) + ";\n    root " + root.string() + ";\n  }\n}\n";
        WriteWholeFile(prefix / "nginx.conf", config);
        const std::string configPath = (prefix / "nginx.conf").string();
        const std::string prefixArg = p + "/";
        char* argv[] = {const_cast<char*>(kNginx), const_cast<char*>("-p"), const_cast<char*>(prefixArg.c_str()),
                        const_cast<char*>("-e"), const_cast<char*>("stderr"), const_cast<char*>("-c"),
                        const_cast<char*>(configPath.c_str()), nullptr};
        if (posix_spawn(&pid_, kNginx, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        for (int i = 0; pid_ > 0 && i < 250 && !CanConnect(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Nginx() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool Running() const { return pid_ > 0 && CanConnect(port_); }
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST(DownloadNginx, FetchesAFewMebibytesOverFiveConnections) {
    ASSERT_EQ(access(kNginx, X_OK), 0) << "nginx-light is part of the set-up";
    ResetEventLog(0);
    TempFolder folder;
    std::filesystem::create_directories(folder.Path() / "www");
    const std::string content = MakeContent(3 * 1024 * 1024 + 12345, 42);
    WriteWholeFile(folder.Path() / "www" / "update.bin", content);
    Nginx nginx(folder.Path(), folder.Path() / "www");
    ASSERT_TRUE(nginx.Running());

    TaskParam param;
    FillTestParam(&param, "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/update.bin",
                  folder.AsFolderText(), 5);
    Download* download = CreateDownload();
    ASSERT_TRUE(AddTask(download, &param));
    ReleaseTaskParamTexts(&param);
    ASSERT_TRUE(WaitForTaskEnd(60000));
    DestroyDownload(download);

    EXPECT_TRUE(g_eventLog.completeAtEnd);
    EXPECT_EQ(ReadWholeFile(folder.Path() / "update.bin"), content);
    const std::vector<RecordedEvent> events = TakeEvents();
    EXPECT_EQ(EventsWithCode(events, kEventConnectionStarted).size(), 5u);
    EXPECT_EQ(EventsWithCode(events, kEventConnectionEnded).size(), 5u);
    EXPECT_TRUE(EventsWithCode(events, kEventConnectionGaveUp).empty());
    EXPECT_EQ(events.back().third, static_cast<int64_t>(content.size()));
}

}  // namespace
#else
TEST(DownloadNginx, FetchesAFewMebibytesOverFiveConnections) {
    GTEST_SKIP() << "Debian's nginx runs only beside the native build";
}
#endif
