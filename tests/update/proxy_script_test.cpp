// Asking an auto-configuration script through WinHTTP, against scripts served by a scripted server
// on 127.0.0.1: its answer for an address, and a bounded wait when no answer comes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/download/test_server.h"
#include "update/proxy_script.h"

namespace {

std::string ServeScript(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

constexpr char kScript[] =
    "function FindProxyForURL(url, host) {\n"
    "    if (host == \"publisher.tilvoro.test\") return \"PROXY 127.0.0.1:3128; DIRECT\";\n"
    "    return \"DIRECT\";\n"
    "}\n";

// One sequence, since a script that could not answer is not asked again in the same run.
TEST(ProxyScript, AnswersForAnAddressThenGivesUpWithinItsBound) {
    TestServer scripts([](ServerLink& link, const RecordedRequest& request) {
        if (request.path == "/proxy.pac") {
            link.Send(ServeScript(kScript));
        } else {
            // Silence far longer than anyone should wait for a script.
            link.Stall(30000);
        }
    });
    std::string proxy;
    EXPECT_EQ(
        AskProxyScript("http://publisher.tilvoro.test:47844/xyx.ini", scripts.Url("/proxy.pac"), &proxy),
        ScriptProxy::kProxy);
    EXPECT_EQ(proxy, "127.0.0.1:3128");
    proxy.clear();
    EXPECT_EQ(AskProxyScript("https://other.example/x.exe", scripts.Url("/proxy.pac"), &proxy),
              ScriptProxy::kDirect);
    EXPECT_EQ(proxy, "");

    // The silent script: the answer comes while the server still holds its connection.
    EXPECT_EQ(AskProxyScript("http://publisher.tilvoro.test/x.exe", scripts.Url("/silent.pac"), &proxy),
              ScriptProxy::kUnknown);
    const std::vector<RecordedRequest> asked = scripts.Requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().path, "/silent.pac");
    // Not asked again in this run, not even for the script that answered: no further request.
    EXPECT_EQ(AskProxyScript("http://publisher.tilvoro.test/x.exe", scripts.Url("/other.pac"), &proxy),
              ScriptProxy::kUnknown);
    EXPECT_EQ(scripts.Requests().size(), asked.size());
}

}  // namespace
