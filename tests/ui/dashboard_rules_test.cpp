// The dashboard's decisions without a web view: where a navigation may go,
// which page messages are understood, and the event script sent back.

#include "ui/dashboard_messages.h"
#include "ui/dashboard_policy.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <optional>

namespace obrisk::ui {
namespace {

// Turns a Navigation into text so that a failed EXPECT_STREQ prints a readable name; the trailing
// "?" gives the function a return value after the switch, and any value outside the four listed
// cases prints as "?".
const char* nameOf(Navigation n) {
    switch (n) {
    case Navigation::Inside: return "inside";
    case Navigation::OfferBrowser: return "offer browser";
    case Navigation::OpenExternally: return "open externally";
    case Navigation::Refuse: return "refuse";
    }
    return "?";
}

// One row for sameSite: the server's address, the address being checked, and whether the two
// should count as one site.
struct SiteCase {
    const char* base;
    const char* address;
    bool same;
};

// The rows pin the rule. An omitted default port equals the explicit 443 or 80, host case and path
// are ignored, and a different scheme, port or host name gives false. So do a subdomain and a
// longer host that only starts with the server's name. A base that is empty or not a URL never
// matches.
TEST(DashboardPolicy, SameSiteComparesSchemeHostAndEffectivePort) {
    const SiteCase cases[] = {
        {"https://zenthra.example", "https://zenthra.example/files?x=1#top", true},
        {"https://zenthra.example", "https://zenthra.example:443/", true},
        {"https://zenthra.example:443", "https://zenthra.example/", true},
        {"http://zenthra.example", "http://zenthra.example:80/a", true},
        {"http://127.0.0.1:8470", "http://127.0.0.1:8470/dev", true},
        {"https://Zenthra.Example/", "https://zenthra.example/", true},           // host case
        {"https://zenthra.example/app/", "https://zenthra.example/other", true},  // path does not matter
        {"https://zenthra.example", "http://zenthra.example/", false},            // scheme
        {"https://zenthra.example", "https://zenthra.example:8443/", false},
        {"http://127.0.0.1:8470", "http://127.0.0.1:8471/", false},
        {"http://127.0.0.1:8470", "http://localhost:8470/", false},  // another name is another site
        {"https://zenthra.example", "https://www.zenthra.example/", false},
        {"https://zenthra.example", "https://zenthra.example.evil.test/", false},
        {"https://zenthra.example", "about:blank", false},
        {"not a url at all", "https://zenthra.example/", false},
        {"", "https://zenthra.example/", false},
    };
    // Both addresses go into the failure message, so a failing row can be found without a row
    // number.
    for (const SiteCase& c : cases)
        EXPECT_EQ(sameSite(QUrl(c.base), QUrl(c.address)), c.same) << c.base << " vs " << c.address;
}

// The decision expected for one address twice over: once when the top-level page navigates and
// once when a sub-frame does.
struct NavigationCase {
    const char* address;
    Navigation main;   // main frame
    Navigation frame;  // sub-frame
};

// In the main frame, the same site and the about:, data: and blob: addresses stay inside. A listed
// sign-in host is offered to the browser whatever its case or scheme. Any other http(s) address
// opens externally, and every other scheme is refused. A sub-frame gets Inside in exactly the rows
// where the main frame does and Refuse in every other row, so a frame never leaves the view.
TEST(DashboardPolicy, NavigationTable) {
    const QUrl base(QStringLiteral("https://zenthra.example"));
    const NavigationCase cases[] = {
        {"https://zenthra.example/files", Navigation::Inside, Navigation::Inside},
        {"https://zenthra.example:443/x", Navigation::Inside, Navigation::Inside},
        {"about:blank", Navigation::Inside, Navigation::Inside},
        {"about:srcdoc", Navigation::Inside, Navigation::Inside},
        {"data:text/html,<p>hi</p>", Navigation::Inside, Navigation::Inside},
        {"blob:https://zenthra.example/6f1c", Navigation::Inside, Navigation::Inside},
        {"https://accounts.google.com/signin", Navigation::OfferBrowser, Navigation::Refuse},
        {"https://login.microsoftonline.com/common/oauth2", Navigation::OfferBrowser, Navigation::Refuse},
        {"https://login.live.com/", Navigation::OfferBrowser, Navigation::Refuse},
        {"https://www.dropbox.com/oauth2/authorize", Navigation::OfferBrowser, Navigation::Refuse},
        {"https://ACCOUNTS.GOOGLE.COM/", Navigation::OfferBrowser, Navigation::Refuse},
        {"http://accounts.google.com/", Navigation::OfferBrowser, Navigation::Refuse},
        {"https://dropbox.com/", Navigation::OpenExternally, Navigation::Refuse},  // not a sign-in host
        {"https://other.example/page", Navigation::OpenExternally, Navigation::Refuse},
        {"http://zenthra.example/", Navigation::OpenExternally, Navigation::Refuse},
        {"https://zenthra.example:8443/", Navigation::OpenExternally, Navigation::Refuse},
        {"mailto:help@zenthra.example", Navigation::Refuse, Navigation::Refuse},
        {"tel:+15551234", Navigation::Refuse, Navigation::Refuse},
        {"file:///etc/passwd", Navigation::Refuse, Navigation::Refuse},
        {"javascript:alert(1)", Navigation::Refuse, Navigation::Refuse},
        {"ftp://files.example/", Navigation::Refuse, Navigation::Refuse},
        {"zenthra://open", Navigation::Refuse, Navigation::Refuse},
    };
    // Both results are compared as names from nameOf, so a mismatch shows "refuse" against
    // "inside" rather than raw enum values.
    for (const NavigationCase& c : cases) {
        const QUrl address(QString::fromUtf8(c.address));
        EXPECT_STREQ(nameOf(decideNavigation(base, address, defaultSignInHosts())), nameOf(c.main)) << c.address;
        EXPECT_STREQ(nameOf(decideFrameNavigation(base, address, defaultSignInHosts())), nameOf(c.frame)) << c.address;
    }
}

TEST(DashboardPolicy, UnparsableAddressLoadsInside) {
    // StrictMode makes the space in the host an error. The ASSERT guards that precondition, so the
    // test really checks an invalid QUrl.
    const QUrl broken(QStringLiteral("http://exa mple.com/"), QUrl::StrictMode);
    ASSERT_FALSE(broken.isValid());
    // An address that does not parse is let load inside rather than refused or handed out; this
    // pins that choice.
    EXPECT_EQ(decideNavigation(QUrl(QStringLiteral("https://zenthra.example")), broken, defaultSignInHosts()),
              Navigation::Inside);
}

// The default list is exactly these four hosts in this order. A list passed in replaces the
// defaults rather than adding to them: with only sso.example listed, accounts.google.com drops to
// OpenExternally.
TEST(DashboardPolicy, SignInHostsAreSettings) {
    EXPECT_EQ(defaultSignInHosts(),
              (QStringList{"accounts.google.com", "login.microsoftonline.com", "login.live.com", "www.dropbox.com"}));
    const QUrl base(QStringLiteral("https://zenthra.example"));
    const QStringList hosts{QStringLiteral("sso.example")};
    EXPECT_EQ(decideNavigation(base, QUrl(QStringLiteral("https://sso.example/login")), hosts),
              Navigation::OfferBrowser);
    EXPECT_EQ(decideNavigation(base, QUrl(QStringLiteral("https://accounts.google.com/")), hosts),
              Navigation::OpenExternally);
    // The server's own site stays inside even when it is listed.
    EXPECT_EQ(decideNavigation(base, QUrl(QStringLiteral("https://zenthra.example/")), {"zenthra.example"}),
              Navigation::Inside);
}

// An empty kind means parsePageMessage must reject the text. Otherwise value is the expected code
// for Pair or the expected url text for OpenExternal.
struct MessageCase {
    const char* text;
    std::optional<PageMessage::Kind> kind;
    const char* value;  // the code or the address
};

// Only a JSON object whose "type" is exactly "pair" or "openExternal" is accepted; key order and
// extra keys do not matter. The code must be a string and comes back unchanged: not trimmed, not
// upper-cased, and even when empty. The url must be a string holding a valid absolute http or
// https address. Anything else yields nullopt.
TEST(DashboardMessages, ParseTable) {
    using K = PageMessage::Kind;
    const MessageCase cases[] = {
        {R"({"type":"pair","code":"ABCD-EFGH"})", K::Pair, "ABCD-EFGH"},
        {R"({"code":" abcd efgh ","type":"pair","extra":[1,2]})", K::Pair, " abcd efgh "},
        {R"({"type":"pair","code":""})", K::Pair, ""},  // text: the server decides
        {R"({"type":"pair","code":"Zürich-1"})", K::Pair, "Zürich-1"},
        {R"({"type":"openExternal","url":"https://help.example/a?b=c"})", K::OpenExternal,
         "https://help.example/a?b=c"},
        {R"({"type":"openExternal","url":"http://help.example/"})", K::OpenExternal, "http://help.example/"},
        // ignored
        {"", std::nullopt, ""},
        {"pair ABCD-EFGH", std::nullopt, ""},
        {"{\"type\":\"pair\",\"code\":\"ABCD", std::nullopt, ""},
        {R"(["pair","ABCD-EFGH"])", std::nullopt, ""},
        {R"("pair")", std::nullopt, ""},
        {"null", std::nullopt, ""},
        {"42", std::nullopt, ""},
        {R"({"code":"ABCD-EFGH"})", std::nullopt, ""},
        {R"({"type":"Pair","code":"ABCD-EFGH"})", std::nullopt, ""},
        {R"({"type":"unpair"})", std::nullopt, ""},
        {R"({"type":7,"code":"ABCD-EFGH"})", std::nullopt, ""},
        {R"({"type":"pair"})", std::nullopt, ""},
        {R"({"type":"pair","code":12345678})", std::nullopt, ""},
        {R"({"type":"pair","code":null})", std::nullopt, ""},
        {R"({"type":"pair","code":["ABCD-EFGH"]})", std::nullopt, ""},
        {R"({"type":"openExternal"})", std::nullopt, ""},
        {R"({"type":"openExternal","url":42})", std::nullopt, ""},
        {R"j({"type":"openExternal","url":"javascript:alert(1)"})j", std::nullopt, ""},
        {R"({"type":"openExternal","url":"file:///etc/passwd"})", std::nullopt, ""},
        {R"({"type":"openExternal","url":"mailto:a@b.example"})", std::nullopt, ""},
        {R"({"type":"openExternal","url":"data:text/html,hi"})", std::nullopt, ""},
        {R"({"type":"openExternal","url":"https://exa mple.com/"})", std::nullopt, ""},
        {R"({"type":"openExternal","url":"https:"})", std::nullopt, ""},
        {R"({"type":"openExternal","url":"/relative/path"})", std::nullopt, ""},
    };
    for (const MessageCase& c : cases) {
        const std::optional<PageMessage> message = parsePageMessage(QString::fromUtf8(c.text));
        // ASSERT rather than EXPECT, because if the parser accepted text the row expects rejected,
        // the *c.kind below would read an empty optional.
        ASSERT_EQ(message.has_value(), c.kind.has_value()) << c.text;
        if (!message) continue;
        EXPECT_EQ(message->kind, *c.kind) << c.text;
        // For the openExternal rows the expected text equals the sent url, so QUrl::toString must
        // give the address back exactly as sent.
        const QString value = message->kind == K::Pair ? message->code : message->url.toString();
        EXPECT_EQ(value, QString::fromUtf8(c.value)) << c.text;
    }
}

// The script dispatches a CustomEvent named 'obrisk-app' with the detail's JSON written in
// unquoted as an object literal, so the page reads event.detail.type directly.
TEST(DashboardMessages, EventScriptCarriesTheDetailAsJson) {
    EXPECT_EQ(tellPageScript(pairedDetail()),
              QStringLiteral(R"(window.dispatchEvent(new CustomEvent('obrisk-app', { detail: {"type":"paired"} })))"));
    // Quotes, line breaks and script-like text stay inside the JSON string.
    const QString failed = tellPageScript(pairFailedDetail("That code isn't valid.\n\"Try\" again </script> ' ü"));
    // The raw-string pieces join into one expected script. The line break must appear as the two
    // characters \n and the double quotes as \", while </script>, the apostrophe and ü pass
    // through unescaped.
    EXPECT_EQ(failed, QString::fromUtf8(R"(window.dispatchEvent(new CustomEvent('obrisk-app', { detail: )"
                                        R"({"type":"pairFailed","message":"That code isn't valid.\n\"Try\" )"
                                        R"(again </script> ' ü"} })))"));
}

}  // namespace
}  // namespace obrisk::ui
