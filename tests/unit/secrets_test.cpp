// Masking: connection strings lose their passwords by their structure, whatever the password;
// held secrets are masked exactly as long as some holder keeps them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "process/secrets.hpp"

namespace quorvel {
namespace {

struct UriMaskCase {
    std::string_view text;
    std::string_view masked;
};

TEST(MaskUriCredentials, MasksThePasswordOfEveryQuotedConnectionString) {
    const UriMaskCase cases[] = {
        {"mongodb://app:s3cret@db.example:27017/admin", "mongodb://app:*****@db.example:27017/admin"},
        {"mongodb+srv://app:p%40ss%3Aw0rd@cluster0.example/?retryWrites=true",
         "mongodb+srv://app:*****@cluster0.example/?retryWrites=true"},
        {"mongodb://app:s3cret@h1:1,h2:2,[::1]:3/db?replicaSet=rs", "mongodb://app:*****@h1:1,h2:2,[::1]:3/db?replicaSet=rs"},
        // Unescaped characters: the user information ends at the last "@" before the path, or
        // where hosts and a path follow a password cut at a "/".
        {"mongodb://u:a@b@host/", "mongodb://u:*****@host/"},
        {"mongodb://u:a:b@host/", "mongodb://u:*****@host/"},
        {"mongodb://u:p?q@host/", "mongodb://u:*****@host/"},
        {"mongodb://u:a/b@host:5/db", "mongodb://u:*****@host:5/db"},
        {"mongodb://user:27018/?Qzk=1@127.0.0.1:27017/", "mongodb://user:*****@127.0.0.1:27017/"},
        {"mongodb://u:pw@host/?appName=me@laptop", "mongodb://u:*****@host/?appName=me@laptop"},
        {"mongodb://u:a/b@host:5/?appName=me@laptop", "mongodb://u:*****@host:5/?appName=me@laptop"},
        // Options named for a password.
        {"mongodb://h/?tls=true&tlsCertificateKeyFilePassword=k3y&appName=x",
         "mongodb://h/?tls=true&tlsCertificateKeyFilePassword=*****&appName=x"},
        {"mongodb://u:pw@h/?sslclientcertificatekeypassword=k3y", "mongodb://u:*****@h/?sslclientcertificatekeypassword=*****"},
        {"mongodb://h/?tlsCertificateKeyFilePassword=&password", "mongodb://h/?tlsCertificateKeyFilePassword=&password"},
        {"mongodb://u:p%3Fq@h/?tlsCertificateKeyFilePassword=a@b&tls=true",
         "mongodb://u:*****@h/?tlsCertificateKeyFilePassword=*****&tls=true"},
        // The mechanism's properties may carry a token: every value goes, the names stay.
        {"mongodb://u@h/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:t0k:en,X:&appName=a",
         "mongodb://u@h/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:*****,X:&appName=a"},
        {"mongodb://h/?authmechanismproperties=SERVICE_NAME:svc,CANONICALIZE_HOST_NAME:true",
         "mongodb://h/?authmechanismproperties=SERVICE_NAME:*****,CANONICALIZE_HOST_NAME:*****"},
        // Quoted inside a text: the string ends at a blank, a quote or an angle bracket.
        {"Invalid URI \"mongodb://u:pw@h/x\": bad", "Invalid URI \"mongodb://u:*****@h/x\": bad"},
        {"connect mongodb://u:pw@h now, mail a@b", "connect mongodb://u:*****@h now, mail a@b"},
        {"uri='mongodb://u:pw@h'", "uri='mongodb://u:*****@h'"},
        {"<mongodb://u:pw@h>", "<mongodb://u:*****@h>"},
        {"a mongodb://u:p1@h1 and ssh://root:p2@bastion:22", "a mongodb://u:*****@h1 and ssh://root:*****@bastion:22"},
        // Nothing that is a password: unchanged.
        {"mongodb://127.0.0.1:27017/admin", "mongodb://127.0.0.1:27017/admin"},
        {"mongodb://host:27017/?appName=me@laptop", "mongodb://host:27017/?appName=me@laptop"},
        {"mongodb://127.0.0.1:27017/?appname=me@x&tls=maybe", "mongodb://127.0.0.1:27017/?appname=me@x&tls=maybe"},
        {"mongodb://app@127.0.0.1:27017/?authSource=me@x", "mongodb://app@127.0.0.1:27017/?authSource=me@x"},
        {"mongodb://CN%3Dclient@host/?authMechanism=MONGODB-X509", "mongodb://CN%3Dclient@host/?authMechanism=MONGODB-X509"},
        {"mongodb://app:@host/", "mongodb://app:@host/"},
        {"user:pw@host", "user:pw@host"},
        {"expected value at line 1 column 1", "expected value at line 1 column 1"},
        {"Session is not open", "Session is not open"},
        {"trailing characters at line 1 column 24", "trailing characters at line 1 column 24"},
        {"scheme ends the text: mongodb://", "scheme ends the text: mongodb://"},
        {"", ""},
    };
    for (const UriMaskCase& c : cases) EXPECT_EQ(mask_uri_credentials(c.text), c.masked) << c.text;
}

// The texts below hold no connection string, so only held secrets can change them.
TEST(SecretHold, ASecretIsMaskedWhileAnyHolderKeepsIt) {
    const std::string text = "Qzhold as given, Qzhold%3A%2F encoded, Qzother";
    std::optional<SecretHold> first(std::in_place), second(std::in_place);
    EXPECT_EQ(redact(text), text);
    {
        RememberInto remembering(*first);
        remember_secret("Qzhold:/");
        remember_secret("Qzother");
    }
    second->add("Qzhold:/");
    EXPECT_EQ(redact(text), "Qzhold as given, ***** encoded, *****");
    first.reset();
    EXPECT_EQ(redact(text), "Qzhold as given, ***** encoded, Qzother");
    SecretHold moved(std::move(*second));
    second.reset();
    EXPECT_EQ(redact(text), "Qzhold as given, ***** encoded, Qzother");
    moved = SecretHold();
    EXPECT_EQ(redact(text), text);
}

struct TokenCase {
    std::string_view secret;
    std::string_view text;
    std::string_view masked;
};

// A held secret is masked where it stands as a token of its own, never inside a longer word,
// so the words around it stay exact and the stars do not spell out the password. A word goes
// on through ASCII letters and digits and through every byte beyond ASCII; nothing else keeps
// a password whole, not a number, not a run of signs: a leak is worse than a garbled piece.
TEST(SecretHold, ASecretIsMaskedOnlyWhereItStandsAsAWholeToken) {
    const TokenCase cases[] = {
        {"e", "Server selection timeout: No available servers", "Server selection timeout: No available servers"},
        {"e", "value e, and 'e'", "value *****, and '*****'"},
        {"in", "Kind: invalid in", "Kind: invalid *****"},
        {"timeout", "Server selection timeout: timeouts, Timeout, timeout_ms",
         "Server selection *****: timeouts, Timeout, *****_ms"},
        {"1", "Error code 1 (InternalError): { find: 1 }", "Error code ***** (InternalError): { find: ***** }"},
        // Digits joined by "." or ":" are tokens of their own, in an address as anywhere.
        {"1", "[Failed to connect to target host: 127.0.0.1:1]",
         "[Failed to connect to target host: 127.0.0.*****:*****]"},
        {"1", "libmongoc 1.23.1, entry 1.", "libmongoc *****.23.*****, entry *****."},
        {"27017", "127.0.0.1:27017 and port 27017", "127.0.0.1:***** and port *****"},
        {"1234", "Received SSH_MSG_DISCONNECT: 2:1234", "Received SSH_MSG_DISCONNECT: 2:*****"},
        {"9Lives", "2:9Lives rejected", "2:***** rejected"},
        {"hunter2", "bad hunter2:2 here", "bad *****:2 here"},
        // Signs alone go wherever they stand; a secret's sign has no word to be part of.
        {":", "Kind: Unsupported value for \"tls\": \"maybe\"",
         "Kind***** Unsupported value for \"tls\"***** \"maybe\""},
        {":", "a : b", "a ***** b"},
        {"%", "100% sure, 50 % off", "100***** sure, 50 ***** off"},
        {"!@#$%", "got x!@#$%y and '!@#$%'", "got x*****y and '*****'"},
        {"pw!", "got \"pw!\", pw!, xpw!, pw!x", "got \"*****\", *****, xpw!, *****x"},
        {"a/b", "user:a/b@host", "user:*****@host"},
        // Every byte beyond ASCII is a word byte: a password in any alphabet is a token of its
        // own, and so is the word around it.
        {"пароль", "bad password 'пароль'", "bad password '*****'"},
        {"пароль", "мойпароль, пароль2, парольный, (пароль)", "мойпароль, пароль2, парольный, (*****)"},
        {"密码", "Failed authentication to 127.0.0.1:5 (A '密码' A)",
         "Failed authentication to 127.0.0.1:5 (A '*****' A)"},
        {"ｐａｓｓ", "\"ｐａｓｓ\":ｐａｓｓ", "\"*****\":*****"},
        {"ароль", "пароль", "пароль"},
        {"Qzpw", "Qzpw", "*****"},
        {"Qzpw", "QzpwQzpw Qzpw", "QzpwQzpw *****"},
        // As a JSON text escapes it: a rendering of a server's document.
        {"Zq7\"xWv", "{ \"reason\" : \"Zq7\\\"xWv\" }", "{ \"reason\" : \"*****\" }"},
        {"a\\b\tc", "\"a\\\\b\\tc\" and a\\b\tc", "\"*****\" and *****"},
        {"x\x01y", "\"x\\u0001y\"", "\"*****\""},
    };
    for (const TokenCase& c : cases) {
        SecretHold hold;
        hold.add(c.secret);
        EXPECT_EQ(redact(c.text), c.masked) << c.secret << " in " << c.text;
    }
}

// The driver and libssh cut their messages at the size of their buffers, and a password across
// the cut would show in part: in a text cut there, the first bytes of a held password that end
// it go too, where they start a token.
TEST(SecretHold, ACutTextLosesThePasswordPieceThatEndsIt) {
    const TokenCase cases[] = {
        {"Zq7xWvYb", "... xxx Zq7xWvY", "... xxx *****"},
        {"Zq7xWvYb", "... xxx Z", "... xxx *****"},
        {"Zq7xWvYb", "... xxx Zq7xWvYb", "... xxx *****"},
        {"Zq7xWvYb", "... xxxZq7xWv", "... xxxZq7xWv"},
        {"Zq7xWvYb", "... xxx Zq7xWvYb ... Zq7", "... xxx ***** ... *****"},
        {"пароль", "bad п\xD0", "bad *****"},
        {"!@#$%", "x!@#", "x*****"},
        {"Zq7\"xWv", "{ \"reason\" : \"Zq7\\\"x", "{ \"reason\" : \"*****"},
        {"Zq7xWvYb", "nothing held ends this", "nothing held ends this"},
    };
    for (const TokenCase& c : cases) {
        SecretHold hold;
        hold.add(c.secret);
        EXPECT_EQ(redact_cut(c.text), c.masked) << c.secret << " in " << c.text;
    }
    SecretHold hold;
    hold.add("Zq7xWvYb");
    EXPECT_EQ(redact("... xxx Zq7xWvY"), "... xxx Zq7xWvY") << "a whole text keeps what only starts a password";
    // The longest piece goes, whichever password it starts.
    hold.add("Cd-Zq7");
    EXPECT_EQ(redact_cut("... xxx Cd-Zq"), "... xxx *****");
}

TEST(SecretHold, ALongerSecretIsMaskedWholeAndTheInnerOneEverywhereElse) {
    SecretHold hold;
    hold.add("Qzin");
    hold.add("xQzinx");
    EXPECT_EQ(redact("xQzinx Qzin"), "***** *****");
    EXPECT_EQ(redact("x-Qzin-x"), "x-*****-x");
}

TEST(SecretHold, RememberIntoAddsToTheInnermostHoldOnly) {
    SecretHold outer, inner;
    RememberInto remembering_outer(outer);
    {
        RememberInto remembering_inner(inner);
        remember_secret("Qzinner");
    }
    remember_secret("Qzouter");
    inner = SecretHold();
    EXPECT_EQ(redact("Qzinner Qzouter"), "Qzinner *****");
    outer = SecretHold();
    EXPECT_EQ(redact("Qzinner Qzouter"), "Qzinner Qzouter");
}

}  // namespace
}  // namespace quorvel
