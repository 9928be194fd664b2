// The remote settings check: runs once per start on the update-check thread.
#include <windows.h>
#include <wininet.h>

#include <cstring>
#include <string>

#include "launcher/play_area.h"
#include "launcher/web_view.h"
#include "shell/program.h"
#include "shell/text.h"
#include "update/update.h"
#include "update/update_rules.h"

namespace {

constexpr char kSettingsAddress[] = TILVORO_PUBLISHER_URL "/xyx.ini";
constexpr char kOwnVersion[] = "0.1";
constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr char kAcceptHeader[] = "Accept: */*\r\n";
constexpr DWORD kValueBufferSize = 10240;

// One WinINet handle, closed once.
class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
    ~InternetHandle() {
        if (handle_ != nullptr) InternetCloseHandle(handle_);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

// The whole body of one GET of address; what arrived before a break; nothing without a response.
// The status is not looked at: an error page is a body like any other.
std::string ReadWholeFile(const char* address) {
    std::string body;
    char host[INTERNET_MAX_HOST_NAME_LENGTH + 1] = {};
    char path[INTERNET_MAX_PATH_LENGTH + 1] = {};
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof(host);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof(path);
    if (!InternetCrackUrlA(address, 0, 0, &parts)) return body;

    const InternetHandle session(InternetOpenA(kUserAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    if (!session) return body;
    const InternetHandle connection(
        InternetConnectA(session.get(), host, parts.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection) return body;
    const InternetHandle request(HttpOpenRequestA(connection.get(), "GET", path, "HTTP/1.0", nullptr, nullptr,
                                                  INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0));
    if (!request) return body;
    if (!HttpSendRequestA(request.get(), kAcceptHeader, static_cast<DWORD>(std::strlen(kAcceptHeader)),
                          nullptr, 0)) {
        return body;
    }
    char buffer[4096];
    DWORD received = 0;
    while (InternetReadFile(request.get(), buffer, sizeof(buffer), &received) && received > 0) {
        body.append(buffer, received);
    }
    return body;
}

// Creates or empties the file and writes text into it; a file that cannot be created is skipped.
void WriteTextFile(const std::string& path, const char* text) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    CloseHandle(file);
}

std::string ReadSettingsValue(const std::string& path, const char* section, const char* key) {
    std::string value(kValueBufferSize, '\0');
    const DWORD length =
        GetPrivateProfileStringA(section, key, "", &value[0], kValueBufferSize, path.c_str());
    value.resize(length);
    return value;
}

}  // namespace

void CheckForUpdate() {
    // The globals (and the run directory, which lives as long as they do) are touched only under
    // the lock, and the lock is never held across the network wait or the web view writes.
    std::string settingsFilePath;
    if (!LockGlobals()) return;
    ReleaseText(g_currentVersion);
    g_currentVersion = CopyText(kOwnVersion);
    settingsFilePath = GetRunDirectory() + "\\xyx.ini";
    ReleaseText(g_settingsFilePath);
    g_settingsFilePath = CopyText(settingsFilePath.c_str());
    UnlockGlobals();

    const std::string body = ReadWholeFile(kSettingsAddress);
    // Bytes to text: everything up to the first zero byte.
    const std::string text = body.substr(0, body.find('\0'));
    if (!AreGlobalsAlive()) return;

    WriteTextFile(settingsFilePath, text.c_str());
    const std::string remoteVersion = ReadSettingsValue(settingsFilePath, "Assist", "Tilvoro.executever");
    const std::string updateAddress = ReadSettingsValue(settingsFilePath, "Assist", "Tilvoro.executeurl");
    const std::string pageAddress = ReadSettingsValue(settingsFilePath, "Setup", "url");
    DeleteFileA(settingsFilePath.c_str());

    if (!pageAddress.empty() && AreGlobalsAlive()) {
        SetWebViewUrl(GetPlayAreaWebView(), pageAddress.c_str());
        ShowPlayArea();
    }

    if (!LockGlobals()) return;
    const bool due = IsUpdateDue(g_currentVersion, remoteVersion.c_str());
    UnlockGlobals();
    if (due) StartUpdateDownload(updateAddress.c_str());
}
