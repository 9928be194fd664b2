/*
 * Turns proxy settings written as text into decisions, using string work alone and no network. A
 * proxy's text is read into a host and port, a scheme's entry is picked from a settings list, and
 * a host is tested against a bypass list or a no_proxy list to see whether it goes direct.
 * ChooseProxy puts the variables and no_proxy together. The helpers split lists on separator
 * characters and compare letters case-blind in ASCII only, so a non-ASCII byte matches only
 * itself.
 */
#include "download/proxy_rules.h"

#include <vector>

#include "download/address.h"
#include "shell/text.h"

namespace {

// Only ASCII capitals are folded; every other byte, non-ASCII ones included, comes back unchanged.
char FoldCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsOneOf(char c, std::string_view separators) {
    return separators.find(c) != std::string_view::npos;
}

// The non-empty pieces of text between any of the separators.
std::vector<std::string_view> SplitText(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    // The loop runs one past the end so that the last piece is flushed; empty pieces between
    // adjacent separators are dropped, so "a;;b" gives "a" and "b".
    for (size_t at = 0; at <= text.size(); ++at) {
        if (at < text.size() && !IsOneOf(text[at], separators)) continue;
        if (at > begin) pieces.push_back(text.substr(begin, at - begin));
        begin = at + 1;
    }
    return pieces;
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           EqualsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

// pattern against all of text, "*" standing for any run of characters, letters in any case.
bool MatchesPattern(std::string_view pattern, std::string_view text) {
    size_t p = 0;
    size_t t = 0;
    size_t starAt = std::string_view::npos;
    size_t starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            starText = t;
        } else if (p < pattern.size() && FoldCase(pattern[p]) == FoldCase(text[t])) {
            ++p;
            ++t;
        } else if (starAt != std::string_view::npos) {
            p = starAt + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

bool ParseProxyServer(std::string_view text, ProxyServer* out) {
    const std::string trimmed = TrimText(text, TrimRule::kHeaderBlanks);
    std::string_view rest = trimmed;
    // Only the http scheme is accepted, in any case; text without "://" is read directly as
    // host[:port].
    const size_t mark = rest.find("://");
    if (mark != std::string_view::npos) {
        if (!EqualsIgnoringCase(rest.substr(0, mark), "http")) return false;
        rest.remove_prefix(mark + 3);
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    ProxyServer server;
    server.host = std::string(rest);
    // The last colon splits off the port; without a colon, the port keeps ProxyServer's default.
    const size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
        if (!ParsePort(std::string(rest.substr(colon + 1)), &server.port)) return false;
        server.host = std::string(rest.substr(0, colon));
    }
    if (server.host.empty()) return false;
    for (char c : server.host) {
        // A name or an address: no blanks or control bytes, no path, no login.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '/' || c == '@') return false;
    }
    *out = server;
    return true;
}

std::string PickSchemeProxy(std::string_view list, std::string_view scheme) {
    std::string everyScheme;
    for (std::string_view entry : SplitText(list, "; \t")) {
        const size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            // The first entry without "=" is kept as the fallback, while a named entry for the
            // scheme wins at once wherever it stands. So "http=a:1;b:2" gives "b:2" for https and
            // "a:1" for http.
            if (everyScheme.empty()) everyScheme = std::string(entry);
        } else if (EqualsIgnoringCase(entry.substr(0, equals), scheme)) {
            // An entry such as "https=" yields an empty text, the same as naming no proxy.
            return std::string(entry.substr(equals + 1));
        }
    }
    return everyScheme;
}

bool IsBypassed(std::string_view bypassList, std::string_view host) {
    for (std::string_view entry : SplitText(bypassList, "; \t,")) {
        if (EqualsIgnoringCase(entry, "<local>")) {
            // A host without a dot goes direct under "<local>"; a host with a dot falls through to
            // the remaining entries.
            if (host.find('.') == std::string_view::npos) return true;
        } else if (MatchesPattern(entry, host)) {
            return true;
        }
    }
    return false;
}

bool IsNoProxyHost(std::string_view noProxy, std::string_view host) {
    // A fully-qualified "example.com." compares as "example.com".
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    for (std::string_view entry : SplitText(noProxy, ", \t")) {
        if (entry == "*") return true;
        if (entry.front() == '.') entry.remove_prefix(1);
        if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
        // An entry made of dots alone, such as ".", becomes empty here and matches nothing.
        if (entry.empty()) continue;
        if (EqualsIgnoringCase(entry, host)) return true;
        if (host.size() > entry.size() && EndsWithIgnoringCase(host, entry) &&
            host[host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::string ChooseProxy(const char* explicitProxy, const ProxyVariables& variables, std::string_view scheme,
                        std::string_view host) {
    const char* chosen = explicitProxy;
    if (chosen == nullptr) {
        if (EqualsIgnoringCase(scheme, "http")) chosen = variables.httpProxy;
        if (EqualsIgnoringCase(scheme, "https")) chosen = variables.httpsProxy;
    }
    // An explicit empty text stops the fallback to the variables and gives direct. A scheme other
    // than http or https, with no explicit proxy, also gives direct.
    if (chosen == nullptr || *chosen == '\0') return std::string();
    // no_proxy is consulted for an explicit proxy as well as for one taken from the variables.
    if (variables.noProxy != nullptr && IsNoProxyHost(variables.noProxy, host)) return std::string();
    // The chosen text is returned unparsed.
    return chosen;
}
