#include <gtest/gtest.h>

#include <set>

#include "redis_store/redis_store.hpp"
#include "redis_store/redis_url.hpp"

namespace quellgate::redis_store {
namespace {

struct GoodUrl {
  const char* url;
  const char* described;
  const char* user;
  const char* password;
};

// CTest names each row by its URL.
void PrintTo(const GoodUrl& row, std::ostream* out) { *out << row.url; }

class GoodUrls : public ::testing::TestWithParam<GoodUrl> {};

TEST_P(GoodUrls, Parse) {
  const auto& expected = GetParam();
  auto address = parse_redis_url(expected.url);
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(address->describe(), expected.described);
  EXPECT_EQ(address->user, expected.user);
  EXPECT_EQ(address->password, expected.password);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoodUrls,
    ::testing::Values(GoodUrl{"redis://localhost", "localhost:6379", "", ""},
                      GoodUrl{"redis://cache.internal:6380/2", "cache.internal:6380 db 2", "", ""},
                      GoodUrl{"redis://:s3cret@10.0.0.1/", "10.0.0.1:6379", "", "s3cret"},
                      GoodUrl{"redis://app:p%40ss@h:1/0", "h:1", "app", "p@ss"},
                      GoodUrl{"redis://[::1]:7000/5", "[::1]:7000 db 5", "", ""},
                      GoodUrl{"redis+unix:///run/redis.sock", "unix:/run/redis.sock", "", ""},
                      GoodUrl{"redis+unix:///r%20s.sock?db=3&password=pw&user=u", "unix:/r s.sock db 3", "u", "pw"},
                      GoodUrl{"redis+sentinel://localhost/mymaster", "master 'mymaster' via sentinels localhost:26379", "", ""},
                      GoodUrl{"redis+sentinel://u:pw@10.0.0.1,10.0.0.2:26380,[::1]:5000/cache/3",
                              "master 'cache' via sentinels 10.0.0.1:26379,10.0.0.2:26380,[::1]:5000 db 3", "u", "pw"},
                      GoodUrl{"rediss+sentinel://h:1/svc?ssl_cert_reqs=none&sentinel_password=x",
                              "master 'svc' via sentinels h:1 over TLS", "", ""}));

struct TlsUrl {
  const char* url;
  const char* described;
  TlsOptions tls;
};

void PrintTo(const TlsUrl& row, std::ostream* out) { *out << row.url; }

class TlsUrls : public ::testing::TestWithParam<TlsUrl> {};

TEST_P(TlsUrls, Parse) {
  auto address = parse_redis_url(GetParam().url);
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(address->describe(), GetParam().described);
  ASSERT_TRUE(address->tls);
  EXPECT_EQ(*address->tls, GetParam().tls);
  EXPECT_NE(address->tls_identity(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsUrls,
    ::testing::Values(TlsUrl{"rediss://h", "tls:h:6379", {}},
                      TlsUrl{"rediss://:pw@127.0.0.1:6390/2?ssl_cert_reqs=none", "tls:127.0.0.1:6390 db 2",
                             {"", "", "", false}},
                      TlsUrl{"rediss://h?ssl_ca_certs=/c/ca%20x.pem&ssl_certfile=/c/me.pem&ssl_keyfile=/c/me.key"
                             "&ssl_cert_reqs=required",
                             "tls:h:6379", {"/c/ca x.pem", "/c/me.pem", "/c/me.key", true}},
                      TlsUrl{"rediss://[::1]:7000?ssl_certfile=/both.pem", "tls:[::1]:7000", {"", "/both.pem", "", true}}));

// What keeps two links to one server apart: TLS, and which certificates.
TEST(TlsUrls, IdentityTellsOptionsApart) {
  const char* urls[] = {"redis://h:1", "rediss://h:1", "rediss://h:1?ssl_cert_reqs=none", "rediss://h:1?ssl_ca_certs=a",
                        "rediss://h:1?ssl_certfile=a", "rediss://h:1?ssl_certfile=a&ssl_keyfile=b"};
  std::set<std::string> identities;
  for (const char* url : urls) {
    auto address = parse_redis_url(url);
    ASSERT_TRUE(address) << address.error().message;
    identities.insert(address->tls_identity());
  }
  EXPECT_EQ(identities.size(), std::size(urls));
}

// The sentinels' own password, or the URL's; and what keeps the links to
// two deployments, or to two services of one, apart.
TEST(SentinelUrls, CredentialsAndIdentity) {
  auto own = parse_redis_url("redis+sentinel://app:pw@h:1/svc?sentinel_password=s%26p");
  auto shared = parse_redis_url("redis+sentinel://app:pw@h:1/svc2");
  auto more = parse_redis_url("redis+sentinel://app:pw@h:1,h:2/svc2");
  ASSERT_TRUE(own && shared && more);
  EXPECT_EQ(own->sentinel->user + ":" + own->sentinel->password + " " + own->password, ":s&p pw");
  EXPECT_EQ(shared->sentinel->user + ":" + shared->sentinel->password, "app:pw");
  EXPECT_EQ((std::set{own->sentinel->identity(), shared->sentinel->identity(), more->sentinel->identity()}.size()), 3u);
}

struct BadUrl {
  const char* url;
  const char* names;  // the part the message must point at
};

void PrintTo(const BadUrl& row, std::ostream* out) { *out << row.url; }

class BadUrls : public ::testing::TestWithParam<BadUrl> {};

TEST_P(BadUrls, NameTheWrongPartAndHideThePassword) {
  auto address = parse_redis_url(GetParam().url);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().kind, StoreErrorKind::config);
  EXPECT_NE(address.error().message.find(GetParam().names), std::string::npos) << address.error().message;
  EXPECT_EQ(address.error().message.find("hunter2"), std::string::npos) << address.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadUrls,
    ::testing::Values(BadUrl{"rediss://:hunter2@h?ssl_cert_reqs=optional", "ssl_cert_reqs 'optional'"},
                      BadUrl{"rediss://:hunter2@h?ssl_keyfile=k", "ssl_keyfile needs an ssl_certfile"},
                      BadUrl{"rediss://:hunter2@h?ssl_ca_certs=", "'ssl_ca_certs' is empty"},
                      BadUrl{"rediss://:hunter2@h?ssl_check_hostname=0", "'ssl_check_hostname' is not one of"},
                      BadUrl{"rediss://h?ssl_certfile=%zz", "'ssl_certfile' has a '%'"},
                      BadUrl{"http://h", "scheme 'http'"}, BadUrl{"localhost:6379", "scheme '(none)'"},
                      BadUrl{"redis://", "host is missing"}, BadUrl{"redis://h:0", "port '0'"},
                      BadUrl{"redis://:hunter2@h:99999", "port '99999'"}, BadUrl{"redis://h:x1", "port 'x1'"},
                      BadUrl{"redis://h/one", "database 'one'"}, BadUrl{"redis://h/-1", "database '-1'"},
                      BadUrl{"redis://user@h", "no password"}, BadUrl{"redis://h?db=1", "query '?db=1'"},
                      BadUrl{"redis://h%zz", "character '%'"}, BadUrl{"redis://[::1", "no closing ']'"},
                      BadUrl{"redis://::1:80", "IPv6 address goes in brackets"},
                      BadUrl{"redis://:p%4@h", "password has a '%'"},
                      BadUrl{"redis+unix://host/s", "three slashes"}, BadUrl{"redis+unix:///", "socket path is missing"},
                      BadUrl{"redis+unix:///s?password=hunter2&tls=1", "parameter a is not one of"},
                      BadUrl{"redis+unix:///s?db=x", "database 'x'"},
                      BadUrl{"redis+sentinel://:hunter2@h:1", "service name is missing"},
                      BadUrl{"redis+sentinel://h:1,/svc", "host is missing"},
                      BadUrl{"redis+sentinel://h:1/svc?ssl_cert_reqs=none", "need rediss+sentinel://"},
                      BadUrl{"redis+sentinel://:hunter2@h/svc/x", "database 'x'"},
                      BadUrl{"redis+sentinel://h/svc?sentinel_password=hunter2&x=1", "after the sentinel password"},
                      BadUrl{"rediss+sentinel://h/svc?ssl_keyfile=k", "ssl_keyfile needs an ssl_certfile"},
                      BadUrl{"redis+sentinel://h/svc?sentinel_password=", "'sentinel_password' is empty"}));

// Passwords written as people write them, unencoded: each holds HUNT and
// ER2X, split by the character that misleads a parser. Whether the URL
// parses or not, neither half may show in what a message says.
class UglyUrls : public ::testing::TestWithParam<const char*> {};

TEST_P(UglyUrls, NeverShowAPassword) {
  auto address = parse_redis_url(GetParam());
  const std::string said = address ? address->describe() : address.error().message;
  EXPECT_EQ(said.find("HUNT"), std::string::npos) << said;
  EXPECT_EQ(said.find("ER2X"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UglyUrls,
    ::testing::Values("redis://:HUNT/ER2X@redis.internal:6379", "redis://:HUNT/ER2X@redis.internal:99999",
                      "redis://app:HUNT?ER2X@h/1", "redis://app:HUNT@ER2X@h:x", "redis://:HUNT:ER2X@h/one",
                      "redis://HUNT/ER2X@h", "redis://:HUNT%ER2X@h", "redis://:HUNT/ER2X@", "REDIS://:HUNT@ER2X@h",
                      "rediss://:HUNT/ER2X@h", "redis://:HUNT#ER2X@h?db=1", "redis+unix:///s?password=HUNT&ER2X",
                      "redis+unix:///s?password=HUNT&db=ER2X", "redis+unix:///s?PASSWORD=HUNT&ER2X=1",
                      "redis+unix:///tmp/r.sock&password=HUNT&ER2X", "redis+unix://:HUNT/ER2X@/tmp/r.sock",
                      "redis+sentinel://:HUNT/ER2X@h:1,h:2/svc", "redis+sentinel://h/svc?sentinel_password=HUNT&ER2X",
                      "redis+sentinel://h:x/svc?sentinel_password=HUNT&ER2X"));

// Fails rather than skips in a build without Redis support, saying how to
// get one; the URL is checked first either way.
TEST(RedisSupport, IsBuiltIn) {
  SharedLimits limits{{{"second", 1, 1}}, std::nullopt};
  auto store = open_redis_store("redis://127.0.0.1:1", "support", limits, StoreOptions{});
  EXPECT_TRUE(store) << store.error().message;
  auto bad = open_redis_store("redis://h:0", "support", limits, StoreOptions{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreErrorKind::config);
}

}  // namespace
}  // namespace quellgate::redis_store
