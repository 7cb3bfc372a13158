// The server connection: schedule, server order, proxy request and reply, and
// whole connection attempts against scripted servers, directly and through a
// real tinyproxy.
#include <apr_general.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "in_process.h"
#include "keva12.h"
#include "log.h"
#include "msgbuf.h"
#include "peers.h"
#include "profile.h"
#include "proxy.h"
#include "remote.h"
#include "squid_proxy.h"
#include "ssl.h"
#include "tls_peer.h"
#include "wait.h"

using testpeer::Message;
using testpeer::TlsPeer;

namespace {

// --- Schedule -------------------------------------------------------------------

class Schedule : public ::testing::Test, public PoolFixtureBase {
 protected:
  RemoteLink link{};
  std::vector<int> parse(const std::string& text) {
    reconnect_schedule_parse(text.c_str(), &link);
    std::vector<int> out;
    for (int i = 0; i < RECONNECT_SCHEDULE_SIZE && link.schedule[i] != -1; i++) out.push_back(link.schedule[i]);
    return out;
  }
};

TEST_F(Schedule, Parsing) {
  EXPECT_EQ(std::vector<int>({5}), parse("5"));
  EXPECT_EQ(std::vector<int>({0}), parse("0"));
  EXPECT_EQ(std::vector<int>({0}), parse(""));
  EXPECT_EQ(std::vector<int>({3, 6}), parse("3,6"));
  EXPECT_EQ(std::vector<int>({3, 6, 0}), parse("3,6,"));
  EXPECT_EQ(std::vector<int>({3, 6, 9}), parse(" 3; 6 9"));
  std::vector<int> def = parse(RECONNECT_SCHEDULE_DEFAULT);
  ASSERT_EQ(20u, def.size());
  EXPECT_EQ(3, def.front());
  EXPECT_EQ(60, def.back());
}

TEST_F(Schedule, OverflowKeepsTheFirst255) {
  std::string text;
  for (int i = 1; i <= 300; i++) text += std::to_string(i) + ",";
  text.pop_back();
  CapturedLog log;
  std::vector<int> v = parse(text);
  ASSERT_EQ(255u, v.size());
  EXPECT_EQ(255, v.back());
  EXPECT_EQ(-1, link.schedule[255]);
  EXPECT_TRUE(log.has("reconnect buffer overflow"));
}

TEST_F(Schedule, LastWaitRepeats) {
  parse("3,6");
  EXPECT_EQ(3, reconnect_schedule_delay(&link));
  reconnect_schedule_advance(&link);
  EXPECT_EQ(6, reconnect_schedule_delay(&link));
  reconnect_schedule_advance(&link);
  reconnect_schedule_advance(&link);
  EXPECT_EQ(6, reconnect_schedule_delay(&link));
  parse("0");
  EXPECT_EQ(0, reconnect_schedule_delay(&link));
}

// --- Server order -------------------------------------------------------------------

TEST(ServerOrder, ShuffleIndexStaysInRange) {
  for (int count : {1, 2, 3, 7, 99}) {
    for (int32_t r : {0, 1, -1, 5, -5, INT_MAX, INT_MIN, INT_MIN + 1}) {
      int j = remote_shuffle_index(r, count);
      EXPECT_GE(j, 0) << r;
      EXPECT_LT(j, count) << r;
    }
  }
  EXPECT_EQ(static_cast<int>(2147483648u % 3), remote_shuffle_index(INT_MIN, 3));
  EXPECT_EQ(2, remote_shuffle_index(-5, 3));
}

TEST(ServerOrder, RandomShuffleReachesEveryOrder) {
  ServerEntry e[3] = {{"a", 1}, {"b", 2}, {"c", 3}};
  std::set<std::string> seen;
  for (int round = 0; round < 400 && seen.size() < 6; round++) {
    const ServerEntry* items[3] = {&e[0], &e[1], &e[2]};
    ASSERT_EQ(0, remote_shuffle(items, 3, nullptr));
    std::string order;
    for (auto* it : items) order += it->host;
    std::string sorted = order;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ("abc", sorted);  // a permutation: nothing lost or doubled
    seen.insert(order);
  }
  EXPECT_EQ(6u, seen.size());
}

// --- Proxy request and reply --------------------------------------------------------

TEST(Proxy, RequestText) {
  char buf[PROXY_BUFFER_SIZE];
  int n = proxy_request_build(buf, "vpn.example", 5711, nullptr, nullptr);
  EXPECT_EQ(
      "CONNECT vpn.example:5711 HTTP/1.0\r\nHost: vpn.example\r\n"
      "User-Agent: kevad 1.4.5.248 (2015.11.18)\r\nContent-Length: 0\r\n"
      "Proxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n",
      std::string(buf, static_cast<size_t>(n)));
  n = proxy_request_build(buf, "h", 1, "Aladdin", "open sesame");
  std::string s(buf, static_cast<size_t>(n));
  EXPECT_NE(std::string::npos,
            s.find("Pragma: no-cache\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"));
  std::string huge(5000, 'h');
  EXPECT_EQ(-1, proxy_request_build(buf, huge.c_str(), 1, nullptr, nullptr));
  // IPv6 literals in brackets; a host that would split the request is refused.
  n = proxy_request_build(buf, "fd00::1", 5711, nullptr, nullptr);
  EXPECT_EQ(0u,
            std::string(buf, static_cast<size_t>(n)).find("CONNECT [fd00::1]:5711 HTTP/1.0\r\nHost: [fd00::1]\r\n"));
  n = proxy_request_build(buf, "[fd00::1]", 5711, nullptr, nullptr);
  EXPECT_EQ(0u, std::string(buf, static_cast<size_t>(n)).find("CONNECT [fd00::1]:5711 "));
  EXPECT_EQ(-1, proxy_request_build(buf, "h\r\nX-Evil: 1", 1, nullptr, nullptr));
  EXPECT_EQ(-1, proxy_request_build(buf, "h x", 1, nullptr, nullptr));
}

TEST(Proxy, ChallengeSchemes) {
  const std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\n";
  struct {
    std::string fields;
    unsigned offered, picked;
  } cases[] = {
      {"Proxy-Authenticate: Basic realm=\"x\"\r\n", 0, 0},
      {"proxy-authenticate: digest realm=\"a, NTLM\", qop=\"auth\", algorithm=SHA-256\r\n", PROXY_AUTH_DIGEST,
       PROXY_AUTH_DIGEST},
      {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n", PROXY_AUTH_NEGOTIATE | PROXY_AUTH_NTLM,
       PROXY_AUTH_NTLM},
      {"Proxy-Authenticate: Basic realm=x, Negotiate abc==, Digest nonce=\"n\"\r\n",
       PROXY_AUTH_NEGOTIATE | PROXY_AUTH_DIGEST, PROXY_AUTH_DIGEST},
      {"WWW-Authenticate: NTLM\r\nX-Proxy-Authenticate: NTLM\r\n", 0, 0},
      {"Proxy-Authenticate: Digest realm=\"unterminated\\", PROXY_AUTH_DIGEST, PROXY_AUTH_DIGEST},
  };
  for (const auto& c : cases) {
    std::string r = head + c.fields + "\r\n";
    SCOPED_TRACE(c.fields);
    EXPECT_EQ(c.offered, proxy_offered_schemes(r.data(), r.size()));
    EXPECT_EQ(c.picked, proxy_scheme_pick(proxy_offered_schemes(r.data(), r.size())));
  }
}

TEST(Proxy, ReplyJudgement) {
  char msg[256];
  int fatal;
  auto judge = [&](const std::string& r) { return proxy_reply_judge(r.data(), r.size(), msg, sizeof msg, &fatal); };
  EXPECT_EQ(0, judge("HTTP/1.0 200 Connection established\r\n\r\n"));
  EXPECT_EQ(0, judge("HTTP/1.1 204 Whatever\r\n\r\n"));
  EXPECT_EQ(-1, judge("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"));
  EXPECT_STREQ("proxy connection error: authentication failure", msg);
  EXPECT_EQ(1, fatal);
  EXPECT_EQ(-1, judge("HTTP/1.0 503 Service Unavailable\r\nX: y\r\n\r\n"));
  EXPECT_STREQ("proxy error: Service Unavailable", msg);
  EXPECT_EQ(0, fatal);
  EXPECT_EQ(-1, judge("SSH-2.0-x\r\n"));
  EXPECT_STREQ("proxy connection error: invalid protocol", msg);
  EXPECT_EQ(-1, judge("HTTP/1.0 5"));  // cut short: no reason, no overread
  EXPECT_STREQ("proxy error: ", msg);
}

// --- Whole attempts -------------------------------------------------------------------

struct SessionRecord {
  std::vector<int> states;
  std::vector<int> more;
  bool stop = false;
};
void on_state(void* ctx, int s) { static_cast<SessionRecord*>(ctx)->states.push_back(s); }
void on_more(void* ctx, int m) { static_cast<SessionRecord*>(ctx)->more.push_back(m); }
int on_stopping(void* ctx) { return static_cast<SessionRecord*>(ctx)->stop; }

// A server that accepts any login and enters the tunnel phase.
void accept_all(SSL* ssl) {
  Message m;
  do {
    if (!testpeer::read_message(ssl, &m)) return;
  } while (m.code != KEVA_AUTH);
  testpeer::write_bytes(ssl, testpeer::message(KEVA_OK));
  do {
    if (!testpeer::read_message(ssl, &m)) return;
  } while (m.code != KEVA_OK);
  testpeer::write_bytes(ssl, testpeer::message(KEVA_OK) + testpeer::message(KEVA_TUNNEL));
  testpeer::read_message(ssl, &m);
  // Stay until the client closes.
  while (testpeer::read_message(ssl, &m)) {
  }
}

// A port with nothing listening on it.
class RemoteOpen : public ::testing::Test, public PoolFixtureBase {
 protected:
  void SetUp() override {
    static bool once = [] {
      msgbuf_init(nullptr);
      return true;
    }();
    (void)once;
    ssl_global_init(pool);
  }

  // servers: (host, port) in profile order; extra: further profile elements.
  RemoteLink* link(const std::vector<std::pair<std::string, int>>& servers, const std::string& extra = {}) {
    std::string xml = "<profile version=\"1.0\">";
    for (size_t i = 0; i < servers.size(); i++) {
      std::string n = i == 0 ? "" : (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
      xml += "<host" + n + ">" + servers[i].first + "</host" + n + ">";
      xml += "<port" + n + ">" + std::to_string(servers[i].second) + "</port" + n + ">";
    }
    xml +=
        "<authtype>password</authtype><switch>s</switch><username>u</username>"
        "<password>p</password>" +
        extra + "</profile>";
    SessionProfile* p = nullptr;
    EXPECT_EQ(0, profile_parse(pool, xml.data(), xml.size(), &p));
    RemoteSessionOps ops{&rec, on_state, on_more, on_stopping};
    return remote_link_create(pool, p, &ops);
  }

  SessionRecord rec;
  CapturedLog log;
};

TEST_F(RemoteOpen, NextServerAfterAFailureThenClose) {
  TlsPeer good(accept_all);
  RemoteLink* l = link({{"127.0.0.1", closed_port()}, {"127.0.0.1", good.port()}});
  ASSERT_EQ(0, remote_open(l));
  EXPECT_EQ(std::vector<int>({SESSION_CONNECTING, SESSION_CONNECTED}), rec.states);
  EXPECT_EQ(std::vector<int>({1, 0}), rec.more);
  EXPECT_TRUE(log.has("connecting to 127.0.0.1:" + std::to_string(good.port()) + "..."));
  EXPECT_EQ(1, l->reconnect_allowed);
  ASSERT_NE(nullptr, l->connection);
  EXPECT_STREQ("127.0.0.1", l->connection->host);

  remote_close(l);
  EXPECT_EQ(SESSION_CLOSING, l->state);
  EXPECT_NE(0, SSL_get_shutdown(l->connection->ssl));
  remote_close(l);  // nothing more in any other state
  EXPECT_EQ(3u, rec.states.size());
  TunnelBuffer* rb = static_cast<TunnelBuffer*>(apr_pcalloc(pool, sizeof(TunnelBuffer)));
  EXPECT_EQ(TUNNEL_CLOSED, tunnel_read(l->connection, rb));
  apr_pool_clear(l->pool);
}

TEST_F(RemoteOpen, AllServersFail) {
  RemoteLink* l = link({{"127.0.0.1", closed_port()}, {"127.0.0.1", closed_port()}});
  EXPECT_EQ(-1, remote_open(l));
  EXPECT_TRUE(log.has("no server available"));
  EXPECT_EQ(nullptr, l->connection);
  EXPECT_EQ(0, l->reconnect_allowed);  // the profile's value, untouched
  EXPECT_EQ(0, rec.more.back());

  RemoteLink* one = link({{"127.0.0.1", closed_port()}});
  CapturedLog again;
  EXPECT_EQ(-1, remote_open(one));
  EXPECT_FALSE(again.has("no server available"));
}

TEST_F(RemoteOpen, FatalRefusalStopsAtOnce) {
  TlsPeer refuse([](SSL* ssl) {
    Message m;
    do {
      if (!testpeer::read_message(ssl, &m)) return;
    } while (m.code != KEVA_AUTH);
    testpeer::write_bytes(ssl, testpeer::message(KEVA_ERR, std::string(1, '\0')));
  });
  TlsPeer never(accept_all);
  RemoteLink* l = link({{"127.0.0.1", refuse.port()}, {"127.0.0.1", never.port()}}, "<reconnect>1</reconnect>");
  EXPECT_EQ(1, l->reconnect_allowed);
  EXPECT_EQ(-1, remote_open(l));
  EXPECT_TRUE(log.has("login error: authentication failure"));
  EXPECT_EQ(0, l->reconnect_allowed);
  EXPECT_EQ(0, never.connections());
  EXPECT_FALSE(log.has("no server available"));
}

TEST_F(RemoteOpen, StopRequestEndsTheSearch) {
  TlsPeer good(accept_all);
  RemoteLink* l = link({{"127.0.0.1", good.port()}});
  rec.stop = true;
  EXPECT_EQ(-1, remote_open(l));
  EXPECT_EQ(0, good.connections());
}

TEST_F(RemoteOpen, ProxyReplyInSegments) {
  testpeer::PeerOptions o;
  o.proxy_reply = {"HTTP/1.0 200 Conn", "ection established\r\nVia: t", "est\r\n\r\n"};
  TlsPeer proxy(accept_all, o);
  RemoteLink* l =
      link({{"vpn.example", 5711}}, "<proxyHost>127.0.0.1</proxyHost><proxyPort>" + std::to_string(proxy.port()) +
                                        "</proxyPort><proxyUsername>Aladdin</proxyUsername>"
                                        "<proxyPassword>open sesame</proxyPassword>");
  ASSERT_EQ(0, remote_open(l));
  EXPECT_TRUE(log.has("connecting to vpn.example:5711 via 127.0.0.1:" + std::to_string(proxy.port()) + "..."));
  std::string req = proxy.proxy_request();
  EXPECT_EQ(0u, req.find("CONNECT vpn.example:5711 HTTP/1.0\r\nHost: vpn.example\r\n"));
  EXPECT_NE(std::string::npos, req.find("Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"));
  EXPECT_EQ(KEVA12_GREETING, proxy.greeting());
  apr_socket_close(l->connection->socket);
  apr_pool_clear(l->pool);
}

// --- Through tinyproxy -------------------------------------------------------------------

template <class Proxy>
std::string via(const Proxy& p, const std::string& user = {}, const std::string& pw = {},
                const std::string& host = "127.0.0.1") {
  std::string x = "<proxyHost>" + host + "</proxyHost><proxyPort>" + std::to_string(p.port()) + "</proxyPort>";
  if (!user.empty()) x += "<proxyUsername>" + user + "</proxyUsername><proxyPassword>" + pw + "</proxyPassword>";
  return x;
}

TEST_F(RemoteOpen, TinyproxySuccessWithAndWithoutAuthentication) {
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth);
    Tinyproxy proxy(auth);
    TlsPeer server(accept_all);
    RemoteLink* l = link({{"127.0.0.1", server.port()}}, auth ? via(proxy, "user", "secret") : via(proxy));
    ASSERT_EQ(0, remote_open(l));
    EXPECT_EQ(KEVA12_GREETING, server.greeting());
    apr_socket_close(l->connection->socket);
    apr_pool_clear(l->pool);
  }
}

// tinyproxy answers a request without credentials with 407.
TEST_F(RemoteOpen, TinyproxyRefusedAuthenticationIsFinal) {
  Tinyproxy proxy(true);
  TlsPeer server(accept_all);
  RemoteLink* l =
      link({{"127.0.0.1", server.port()}, {"127.0.0.1", server.port()}}, "<reconnect>1</reconnect>" + via(proxy));
  EXPECT_EQ(-1, remote_open(l));
  EXPECT_TRUE(log.has("proxy connection error: authentication failure"));
  EXPECT_EQ(0, l->reconnect_allowed);
  EXPECT_EQ(0, server.connections());
  int attempts = 0;
  for (const auto& e : log.entries())
    if (e.message.rfind("connecting to ", 0) == 0) attempts++;
  EXPECT_EQ(1, attempts);
}

// Wrong credentials get 401 from tinyproxy: not the final 407, so the next
// server (here through a proxy that needs no password) is tried.
TEST_F(RemoteOpen, TinyproxyUnauthorizedIsNotFinal) {
  Tinyproxy proxy(true);
  TlsPeer server(accept_all);
  RemoteLink* l = link({{"127.0.0.1", server.port()}, {"127.0.0.1", server.port()}},
                       "<reconnect>1</reconnect>" + via(proxy, "user", "wrong"));
  EXPECT_EQ(-1, remote_open(l));
  EXPECT_TRUE(log.has("proxy error: Unauthorized"));
  EXPECT_TRUE(log.has("no server available"));
  EXPECT_EQ(1, l->reconnect_allowed);
  EXPECT_EQ(0, server.connections());
}

TEST_F(RemoteOpen, TinyproxyOtherStatusTriesTheNextServer) {
  Tinyproxy proxy(false);
  TlsPeer server(accept_all);
  RemoteLink* l = link({{"127.0.0.1", closed_port()}, {"127.0.0.1", server.port()}}, via(proxy));
  ASSERT_EQ(0, remote_open(l));
  bool proxy_error = false;
  for (const auto& e : log.entries()) {
    if (e.message.rfind("proxy error: ", 0) != 0) continue;
    proxy_error = true;
    std::string reason = e.message.substr(13);
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(std::string::npos, reason.find_first_of("\r\n"));
    EXPECT_EQ(std::string::npos, reason.find("HTTP/"));
  }
  EXPECT_TRUE(proxy_error);
  EXPECT_EQ(1, server.connections());
  apr_socket_close(l->connection->socket);
  apr_pool_clear(l->pool);
}

// --- Through squid: challenges answered once ---------------------------------------

TEST_F(RemoteOpen, SquidChallengeAnsweredOnce) {
  struct {
    const char* scheme;
    std::string user, password;
    bool connects;
    std::string proxy_host = "127.0.0.1";
  } cases[] = {
      {"digest", "user", "secret", true},
      {"digest", "user", "wrong", false},
      {"digest", "", "", false},  // nothing to answer with: final as before
      {"ntlm", "DOMAIN\\user", "secret", true},
      {"digest", "user", "secret", true, "localhost"},  // a proxy by name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.user + ":" + c.password);
    SquidProxy proxy(c.scheme, "127.0.0.1", closed_port());
    ASSERT_TRUE(proxy.ok()) << proxy.log();
    TlsPeer server(accept_all);
    CapturedLog seen;
    RemoteLink* l = link({{"127.0.0.1", server.port()}, {"127.0.0.1", server.port()}},
                         "<reconnect>1</reconnect>" + via(proxy, c.user, c.password, c.proxy_host));
    if (c.connects) {
      ASSERT_EQ(0, remote_open(l));
      EXPECT_EQ(KEVA12_GREETING, server.greeting());
      EXPECT_TRUE(
          seen.has(std::string("proxy asks for ") + (c.scheme[0] == 'n' ? "NTLM" : "Digest") + " authentication"));
      apr_socket_close(l->connection->socket);
      apr_pool_clear(l->pool);
    } else {
      EXPECT_EQ(-1, remote_open(l));
      EXPECT_TRUE(seen.has("proxy connection error: authentication failure"));
      EXPECT_EQ(0, l->reconnect_allowed);
      EXPECT_EQ(0, server.connections());
    }
    for (const auto& e : seen.entries()) EXPECT_EQ(std::string::npos, e.line.find("secret")) << e.line;
  }
}

// squid offers Digest with MD5 only: SHA-256 is checked against a proxy
// that offers nothing else, computes the expected answer itself and, unlike
// squid, closes the connection after each reply.
class Sha256Proxy {
 public:
  explicit Sha256Proxy(std::string password) : password_(std::move(password)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; close(c)) serve(c);
    });
  }
  ~Sha256Proxy() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::atomic<int> answers{0};  // requests that carried a Digest answer

 private:
  static std::string sha256(const std::string& s) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) out += {hex[md[i] >> 4], hex[md[i] & 15]};
    return out;
  }
  static std::string param(const std::string& h, const std::string& name) {
    size_t p = h.find(" " + name + "=");
    if (p == std::string::npos) return {};
    p += name.size() + 2;
    bool quoted = h[p] == '"';
    size_t e = quoted ? h.find('"', ++p) : h.find_first_of(",\r", p);
    return h.substr(p, e - p);
  }
  // Every reply ends the connection: an answer must come on a new one.
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string reply =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest "
        "realm=\"r\", nonce=\"n0\", qop=\"auth\", algorithm=SHA-256\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    size_t at = head.find("Proxy-Authorization: Digest ");
    if (at != std::string::npos) {
      answers++;
      std::string h = head.substr(at + 27, head.find("\r\n", at) - at - 27);
      std::string ha1 = sha256(param(h, "username") + ":r:" + password_);
      std::string ha2 = sha256("CONNECT:" + param(h, "uri"));
      std::string want =
          sha256(ha1 + ":n0:" + param(h, "nc") + ":" + param(h, "cnonce") + ":" + param(h, "qop") + ":" + ha2);
      if (param(h, "algorithm") == "SHA-256" && param(h, "response") == want)
        reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    }
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  std::string password_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

TEST_F(RemoteOpen, DigestWithSha256) {
  for (const char* password : {"secret", "wrong", "stopping"}) {
    SCOPED_TRACE(password);
    Sha256Proxy proxy("secret");
    CapturedLog seen;
    RemoteLink* l = link({{"fd00::1", 5711}}, via(proxy, "user", password));
    rec.stop = password[1] == 't';
    ServerEntry entry{"fd00::1", 5711};
    int rc = remote_connect_proxy(l, &entry);
    if (rec.stop) {  // a stop ends the exchange before it is answered
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(0, proxy.answers);
      // The stop may come before the proxy connection exists at all.
      if (l->connection) {
        EXPECT_EQ(0, l->connection->fatal);
      }
      apr_pool_clear(l->pool);
      continue;
    }
    EXPECT_EQ(1, proxy.answers);  // answered once, never again
    if (password[0] == 's') {
      EXPECT_EQ(0, rc);
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(1, l->connection->fatal);
      EXPECT_TRUE(seen.has("proxy connection error: authentication failure"));
    }
    apr_pool_clear(l->pool);
  }
}

}  // namespace
