#include "update/proxy_script.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "shell/scoped_handle.h"

namespace {

// Longest wait for a script's answer: detection asks the network for a script that is mostly
// not there, which must not hold the update up.
constexpr auto kAnswerWait = std::chrono::seconds(3);
constexpr int kWinHttpTimeoutMs = 2500;

struct WinHttpHandleTraits : NullableHandleTraits<HINTERNET> {
    static void Close(Handle handle) { WinHttpCloseHandle(handle); }
};
using WinHttpHandle = Scoped<WinHttpHandleTraits>;

// Texts that WinHTTP hands over and the caller frees with GlobalFree.
struct GlobalWideTextTraits : NullableHandleTraits<wchar_t*> {
    static void Close(Handle handle) { GlobalFree(handle); }
};
using GlobalWideText = Scoped<GlobalWideTextTraits>;

// Set once a script could not answer; read and written on the update-check thread and, for the
// release's manifest after a patch failed, on the patch task's control thread: atomic, so either
// may ask while the other does.
std::atomic<bool> g_scriptFailed{false};

// One question to WinHTTP. The asking thread and the worker share it; the worker keeps it alive
// when the asker has stopped waiting, and everything but the answer is fixed before the worker
// starts.
struct Question {
    std::wstring address;
    std::wstring scriptAddress;
    std::mutex lock;  // guards what follows: the worker writes it, the asker reads it
    std::condition_variable answered;
    bool done = false;
    ScriptProxy answer = ScriptProxy::kUnknown;
    std::string proxy;
};

std::wstring Widen(const std::string& text) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], length);
    wide.resize(static_cast<size_t>(length - 1));
    return wide;
}

// The first proxy of a list such as "proxy:8080; backup:80", in the ANSI code page.
std::string TakeFirstProxy(const wchar_t* list) {
    std::string first;
    for (const wchar_t* at = list; *at != L'\0' && *at != L';' && *at != L' '; ++at) {
        if (*at > 0x7F) return std::string();
        first += static_cast<char>(*at);
    }
    return first;
}

ScriptProxy AskWinHttp(const Question& question, std::string* proxy) {
    const WinHttpHandle session(WinHttpOpen(L"Tilvoro", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                            WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return ScriptProxy::kUnknown;
    WinHttpSetTimeouts(session.get(), kWinHttpTimeoutMs, kWinHttpTimeoutMs, kWinHttpTimeoutMs,
                       kWinHttpTimeoutMs);
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    if (question.scriptAddress.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = question.scriptAddress.c_str();
    }
    WINHTTP_PROXY_INFO info = {};
    if (!WinHttpGetProxyForUrl(session.get(), question.address.c_str(), &options, &info)) {
        return ScriptProxy::kUnknown;
    }
    const GlobalWideText list(info.lpszProxy);
    const GlobalWideText bypass(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !list) return ScriptProxy::kDirect;
    *proxy = TakeFirstProxy(list.get());
    return proxy->empty() ? ScriptProxy::kUnknown : ScriptProxy::kProxy;
}

void RunQuestion(const std::shared_ptr<Question>& question) {
    std::string proxy;
    const ScriptProxy answer = AskWinHttp(*question, &proxy);
    std::lock_guard<std::mutex> guard(question->lock);
    question->answer = answer;
    question->proxy = proxy;
    question->done = true;
    question->answered.notify_all();
}

}  // namespace

ScriptProxy AskProxyScript(const std::string& address, const std::string& scriptAddress, std::string* proxy) {
    if (g_scriptFailed) return ScriptProxy::kUnknown;
    auto question = std::make_shared<Question>();
    question->address = Widen(address);
    question->scriptAddress = Widen(scriptAddress);
    // On a thread of its own, so that the wait is bounded however long WinHTTP takes; a worker
    // that outlives the wait ends by itself and frees what it holds.
    try {
        std::thread(RunQuestion, question).detach();
    } catch (const std::system_error&) {
        return ScriptProxy::kUnknown;
    }
    std::unique_lock<std::mutex> hold(question->lock);
    const bool done = question->answered.wait_for(hold, kAnswerWait, [&question] { return question->done; });
    if (!done || question->answer == ScriptProxy::kUnknown) {
        g_scriptFailed = true;
        return ScriptProxy::kUnknown;
    }
    *proxy = question->proxy;
    return question->answer;
}
