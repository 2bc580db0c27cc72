/*
 * Table-driven checks of base64 coding and of the host checks in the address policy. Literal
 * addresses are classified straight from their text, names are judged after a lookup, and URLs are
 * reduced to a bare host. Apart from the lookups in the name test, expectations depend only on the
 * tables.
 */
#include "libs/net/address_policy.h"
#include "libs/common/base64.h"

#include <gtest/gtest.h>

TEST(Base64Test, RoundTripsEveryTailLengthAndRejectsNonCanonicalText) {
    // The explicit length 3 keeps the leading zero byte, which a plain C string would end at.
    // Bytes FB FF split into 62, 63 and 60, giving "+/8=", so both symbols of the standard
    // alphabet are covered.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\0\xFF\x10", 3), "AP8Q"}, {"\xFB\xFF", "+/8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        ASSERT_EQ(base64Decode(c.text), c.bytes) << c.text;
    }
    // Covers short or misplaced padding, joined encodings, a trailing newline and the URL-safe
    // "-".
    for (const char* bad : {"Zg=", "Z===", "Zg==Zm8=", "Zm9v\n", "Zm-v", "=Zm9", "Zm=v"}) {
        EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
    }
}

TEST(AddressPolicyTest, LiteralAddressesAreClassifiedByRange) {
    // Neighbours pin the range edges: 172.16 to 172.31 is private while 172.15 and 172.32 are
    // public, and shared NAT ends at 100.127. IPv4-mapped IPv6 takes the scope of the embedded
    // address.
    const struct {
        const char* host;
        AddressScope scope;
    } cases[] = {
        {"127.0.0.1", AddressScope::Loopback},   {"127.255.1.2", AddressScope::Loopback},
        {"0.0.0.0", AddressScope::Unspecified},  {"10.1.2.3", AddressScope::Private},
        {"172.16.0.1", AddressScope::Private},   {"172.31.255.255", AddressScope::Private},
        {"172.32.0.1", AddressScope::Public},    {"172.15.255.255", AddressScope::Public},
        {"192.168.0.10", AddressScope::Private}, {"169.254.169.254", AddressScope::LinkLocal},
        {"100.64.0.1", AddressScope::SharedNat}, {"100.127.255.255", AddressScope::SharedNat},
        {"100.128.0.1", AddressScope::Public},   {"8.8.8.8", AddressScope::Public},
        {"::1", AddressScope::Loopback},         {"[::1]", AddressScope::Loopback},
        {"::", AddressScope::Unspecified},       {"fd12::1", AddressScope::Private},
        {"fe80::1", AddressScope::LinkLocal},    {"::ffff:127.0.0.1", AddressScope::Loopback},
        {"::ffff:10.0.0.1", AddressScope::Private}, {"2001:db8::1", AddressScope::Public},
    };
    for (const auto& c : cases) {
        const auto scope = literalAddressScope(c.host);
        // Stops the test before an empty optional is dereferenced below.
        ASSERT_TRUE(scope.has_value()) << c.host;
        EXPECT_EQ(*scope, c.scope) << c.host;
    }
    EXPECT_FALSE(literalAddressScope("localhost").has_value());
    // A valid address as a mere prefix must not count as a literal.
    EXPECT_FALSE(literalAddressScope("127.0.0.1.example.net").has_value());
}

TEST(AddressPolicyTest, NamesAreJudgedByWhatTheyResolveTo) {
    // A name that only looks public in text but resolves to this machine.
    const HostResolution local = resolveHost("localhost");
    ASSERT_TRUE(local.resolved);
    EXPECT_TRUE(local.anyLocal);
    EXPECT_TRUE(resolveHost("127.0.0.1").anyLocal);
    // The .invalid domain is reserved, so this lookup should fail.
    EXPECT_FALSE(resolveHost("no-such-host.invalid").resolved);
}

TEST(AddressPolicyTest, UrlHostIgnoresCredentialsPortsAndCase) {
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://LocalHost:8080/x", "localhost"},
        {"https://user:pw@example.com/path?q", "example.com"},
        {"http://evil.example@127.0.0.1/", "127.0.0.1"},
        {"http://[::1]:9/a", "::1"},
        {"https://localhost.example.net", "localhost.example.net"},
    };
    // A missing host becomes "?", which matches no row, so the remaining URLs still run.
    for (const auto& c : cases) EXPECT_EQ(urlHost(c.url).value_or("?"), c.host) << c.url;
    EXPECT_FALSE(urlHost("about:blank").has_value());
    EXPECT_FALSE(urlHost("http:///nohost").has_value());
}
