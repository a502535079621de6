// The resolver against real DNS servers: dnsmasq instances and a scripted
// responder, all on loopback addresses inside a network namespace that this
// process makes for itself.  The default resolvers are pointed inside it.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devutil/net/dns.h"
#include "devutil/net/event_loop.h"
#include "devutil/net/dns/dns_lookup.h"
#include "devutil/net/dns/dns_servers.h"
#include "support/netns.h"

namespace {

using dnstest::ip;
using Clock = std::chrono::steady_clock;

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string g_setup_error;

// The application's server supplier, set per test.
std::mutex g_sup_mu;
uint32_t g_sup[3];
int g_sup_rc = 0;

int supplier(uint32_t *a, uint32_t *b, uint32_t *c)
{
    std::lock_guard<std::mutex> g(g_sup_mu);
    *a = g_sup[0];
    *b = g_sup[1];
    *c = g_sup[2];
    return g_sup_rc;
}

void use_servers(uint32_t a, uint32_t b = 0, uint32_t c = 0, int rc = 0)
{
    std::lock_guard<std::mutex> g(g_sup_mu);
    g_sup[0] = a;
    g_sup[1] = b;
    g_sup[2] = c;
    g_sup_rc = rc;
}

class ResolverEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Before any thread starts: every thread and child lives in the
        // namespace.
        g_setup_error = netns::enter_fresh();
        if (!g_setup_error.empty())
            return;
        if (netns::shell("command -v dnsmasq >/dev/null 2>&1") != 0) {
            g_setup_error = "dnsmasq is not installed";
            return;
        }
        ASSERT_EQ(0, inet_init());
        pthread_t th;
        ASSERT_EQ(0, pthread_create(
                         &th, nullptr, [](void *) -> void * { inet_start_loop(); }, nullptr));
        pthread_detach(th);
        // Nothing is ever sent to the built-in public resolvers.
        ASSERT_EQ(0, dns_set_default_servers("127.0.0.21", "127.0.0.22"));
        ASSERT_EQ(0, dns_list_init());
        ASSERT_EQ(0, dns_list_init());
        register_get_dns_server_handle(supplier);
    }
    void TearDown() override { unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str()); }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new ResolverEnvironment);

#define SKIP_WITHOUT_NAMESPACE() NETNS_SKIP_UNLESS(g_setup_error)

std::set<uint32_t> addrs(std::initializer_list<const char *> texts)
{
    std::set<uint32_t> s;
    for (const char *t : texts)
        s.insert(ip(t));
    return s;
}

// ---------------------------------------------------------------------------
// Results known at once

TEST(ResolverStart, LiteralAddressIsAnsweredAtOnceWithoutServers)
{
    SKIP_WITHOUT_NAMESPACE();
    register_get_dns_server_handle(nullptr);
    Lookup literal("192.168.1.10");
    literal.start();
    ASSERT_EQ(1u, literal.out.total()) << "before dns_query_start returned";
    EXPECT_EQ(ip("192.168.1.10"), literal.out.ok[0]);
    EXPECT_TRUE(pthread_equal(pthread_self(), literal.out.threads[0]));
    // These are looked up like names, and so need a server.
    for (const char *name : {"127.0.0.1", "0.0.0.0", "240.1.2.3"}) {
        Lookup l(name);
        l.start();
        ASSERT_EQ(1u, l.out.total()) << name;
        EXPECT_EQ(std::vector<int>{DNS_ERR_NO_SERVER}, l.out.failed) << name;
    }
    register_get_dns_server_handle(supplier);
}

TEST(ResolverStart, NoServerFailsAtOnce)
{
    SKIP_WITHOUT_NAMESPACE();
    struct Case {
        bool registered;
        int rc;
        uint32_t server;
    } cases[] = {{false, 0, ip("127.0.0.11")}, {true, -1, ip("127.0.0.11")}, {true, 0, 0}};
    for (const Case &c : cases) {
        register_get_dns_server_handle(c.registered ? supplier : nullptr);
        use_servers(c.server, 0, 0, c.rc);
        Lookup l("host.test");
        l.start();
        ASSERT_EQ(1u, l.out.total());
        EXPECT_EQ(std::vector<int>{DNS_ERR_NO_SERVER}, l.out.failed);
        EXPECT_TRUE(pthread_equal(pthread_self(), l.out.threads[0]));
    }
    register_get_dns_server_handle(supplier);
}

TEST(ResolverStart, BadArgumentsAndNamesFailWithParam)
{
    SKIP_WITHOUT_NAMESPACE();
    use_servers(ip("127.0.0.11"));
    Outcome out;
    dns_query_start(nullptr, Outcome::success, Outcome::failure, &out);
    dns_query_start("host.test", nullptr, Outcome::failure, &out);
    dns_query_start(nullptr, Outcome::success, nullptr, &out);  // no fail_cb: nothing to call
    const std::string label64(64, 'a');
    const std::string host254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(62, 'd');
    for (const std::string &name :
         {std::string(""), std::string("a..b"), std::string("trailing.dot."), std::string(".lead"),
          std::string("/path/only"), label64 + ".test", host254})
        dns_query_start(name.c_str(), Outcome::success, Outcome::failure, &out);
    ASSERT_EQ(9u, out.total());
    EXPECT_EQ(std::vector<int>(9, DNS_ERR_PARAM), out.failed);
    EXPECT_EQ(0u, dns_get_next_ip(nullptr, Outcome::success, Outcome::failure, &out));
    EXPECT_EQ(0u, dns_get_next_ip("host.test", nullptr, Outcome::failure, &out));
    EXPECT_EQ(-1, dns_query_stop(nullptr, Outcome::success, Outcome::failure, &out));
    EXPECT_EQ(-1, dns_query_free("never.started", Outcome::success, Outcome::failure, &out));
}

TEST(ResolverStart, UnsendableQueriesFailWithSend)
{
    // The namespace has no route but loopback: sendto fails at once and
    // nothing leaves.
    SKIP_WITHOUT_NAMESPACE();
    ASSERT_EQ(0, dns_set_default_servers("10.99.0.2", nullptr));
    use_servers(ip("10.99.0.1"), ip("10.99.0.3"));
    Lookup l("unroutable.test");
    l.start();
    ASSERT_EQ(1u, l.out.total());
    EXPECT_EQ(std::vector<int>{DNS_ERR_SEND}, l.out.failed);
    EXPECT_EQ(0, dns_set_default_servers("127.0.0.21", "127.0.0.22"));
    EXPECT_EQ(-1, dns_set_default_servers("not an address", nullptr));
}

TEST(ResolverStart, SocketBeyondSelectLimitFailsWithAddSocket)
{
    // With every descriptor below FD_SETSIZE taken, a query socket opened
    // now lands above it, and the loop refuses to watch it.  The resolver's
    // few sockets opened ahead (below the limit, before the descriptors ran
    // out) serve the first lookups, which the silent server leaves pending;
    // the first lookup that has to open its own socket fails.
    SKIP_WITHOUT_NAMESPACE();
    rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    rlimit raised = lim;
    raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, FD_SETSIZE + 64);
    if (raised.rlim_cur < FD_SETSIZE + 64 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
        GTEST_SKIP() << "cannot open descriptors beyond " << FD_SETSIZE;
    dnstest::ScriptedServer silent("127.0.0.19");
    ASSERT_TRUE(silent.ok());
    ASSERT_EQ(0, dns_set_default_servers(nullptr, nullptr));
    use_servers(silent.addr());
    std::vector<int> filler;
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) {
        filler.push_back(fd);
        if (fd >= FD_SETSIZE - 1)  // dup takes the lowest free: all below are taken
            break;
    }
    std::vector<std::unique_ptr<Lookup>> lookups;
    bool refused = false;
    for (int i = 0; i < 16 && !refused; ++i) {
        lookups.emplace_back(new Lookup("crowded" + std::to_string(i) + ".test"));
        lookups.back()->start();
        refused = lookups.back()->out.wait(1, 300);
    }
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_TRUE(refused) << "no lookup failed within 16";
    EXPECT_EQ(std::vector<int>{DNS_ERR_ADD_SOCKET}, lookups.back()->out.failed);
    for (size_t i = 0; i + 1 < lookups.size(); ++i)
        EXPECT_EQ(0u, lookups[i]->out.total()) << "lookup " << i << " on a socket opened ahead";
    lookups.clear();
    EXPECT_EQ(0, dns_set_default_servers("127.0.0.21", "127.0.0.22"));
}

// ---------------------------------------------------------------------------
// Against dnsmasq

class DnsmasqTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!g_setup_error.empty())
            return;
        const std::vector<std::string> common = {"--local=/test/", "--address=/nx.test/",
                                                 "--cname=alias.test,nowhere.test"};
        // Overlapping answers: multi.test has 2, 3 and 4 addresses (7 in
        // all); many.test has 10 in all.
        servers_[0].reset(
            new dnstest::Dnsmasq("127.0.0.11",
                                 "10.1.0.1 multi.test\n10.1.0.2 multi.test\n"
                                 "10.2.0.1 many.test\n10.2.0.2 many.test\n10.2.0.3 many.test\n",
                                 common));
        servers_[1].reset(
            new dnstest::Dnsmasq("127.0.0.12",
                                 "10.1.0.2 multi.test\n10.1.0.3 multi.test\n10.1.0.4 multi.test\n"
                                 "10.2.0.3 many.test\n10.2.0.4 many.test\n10.2.0.5 many.test\n"
                                 "10.2.0.6 many.test\n",
                                 common));
        servers_[2].reset(
            new dnstest::Dnsmasq("127.0.0.13",
                                 "10.1.0.4 multi.test\n10.1.0.5 multi.test\n10.1.0.6 multi.test\n"
                                 "10.1.0.7 multi.test\n"
                                 "10.2.0.6 many.test\n10.2.0.7 many.test\n10.2.0.8 many.test\n"
                                 "10.2.0.9 many.test\n10.2.0.10 many.test\n",
                                 common));
    }
    static void TearDownTestSuite()
    {
        for (auto &s : servers_)
            s.reset();
    }
    void SetUp() override
    {
        SKIP_WITHOUT_NAMESPACE();
        for (auto &s : servers_)
            ASSERT_TRUE(s && s->ready()) << "dnsmasq did not start";
        // The defaults are two of the configured servers: each server is
        // still asked once.
        ASSERT_EQ(0, dns_set_default_servers("127.0.0.11", "127.0.0.12"));
        use_servers(ip("127.0.0.11"), ip("127.0.0.12"), ip("127.0.0.13"));
    }
    static std::unique_ptr<dnstest::Dnsmasq> servers_[3];
};
std::unique_ptr<dnstest::Dnsmasq> DnsmasqTest::servers_[3];

TEST_F(DnsmasqTest, UnionOfAnswersWithOneSuccess)
{
    Lookup l("multi.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    sleep_ms(200);  // the other answers arrive and only add addresses
    ASSERT_EQ(1u, l.out.total());
    EXPECT_FALSE(pthread_equal(pthread_self(), l.out.threads[0]))
        << "answers arrive on the loop thread";
    std::set<uint32_t> handed = {l.out.ok[0]};
    std::vector<uint32_t> rest;
    for (uint32_t a; (a = l.next()) != 0;)
        rest.push_back(a);
    EXPECT_EQ(6u, rest.size());
    handed.insert(rest.begin(), rest.end());
    EXPECT_EQ(
        addrs({"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4", "10.1.0.5", "10.1.0.6", "10.1.0.7"}),
        handed);
    EXPECT_EQ(0u, l.next());
    EXPECT_EQ(1u, l.out.total());
}

TEST_F(DnsmasqTest, CacheHoldsAtMostEight)
{
    Lookup l("many.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    sleep_ms(200);
    std::set<uint32_t> handed = {l.out.ok[0]};
    for (uint32_t a; (a = l.next()) != 0;)
        EXPECT_TRUE(handed.insert(a).second) << "handed out twice";
    EXPECT_EQ(8u, handed.size());
    const std::set<uint32_t> all =
        addrs({"10.2.0.1", "10.2.0.2", "10.2.0.3", "10.2.0.4", "10.2.0.5", "10.2.0.6", "10.2.0.7",
               "10.2.0.8", "10.2.0.9", "10.2.0.10"});
    for (uint32_t a : handed)
        EXPECT_EQ(1u, all.count(a)) << dnstest::ip_text(a);
}

TEST_F(DnsmasqTest, ErrorAnswersFailOnceAfterTheLast)
{
    // NXDOMAIN from dnsmasq's local domain, REFUSED for a domain it does
    // not serve: 1004 once, after all three have answered.
    for (const char *name : {"nx.test", "outside.example"}) {
        Lookup l(name);
        l.start();
        ASSERT_TRUE(l.out.wait(1)) << name;
        sleep_ms(100);
        EXPECT_EQ(std::vector<int>{DNS_ERR_RESPONSE}, l.out.failed) << name;
        EXPECT_TRUE(l.out.ok.empty());
    }
}

TEST_F(DnsmasqTest, CnameWithoutAddressFailsWithNoAddress)
{
    Lookup l("alias.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    sleep_ms(100);
    EXPECT_EQ(std::vector<int>{DNS_ERR_NO_ADDRESS}, l.out.failed);
}

TEST_F(DnsmasqTest, SilentServerTimesOutAfterFiveTicks)
{
    // One server answers NXDOMAIN, the other never: the error stays
    // silent while an answer may still come, and the ticker ends the
    // attempt with 1006 after about five seconds.
    dnstest::ScriptedServer silent("127.0.0.19");
    ASSERT_TRUE(silent.ok());
    ASSERT_EQ(0, dns_set_default_servers(nullptr, nullptr));
    use_servers(ip("127.0.0.11"), silent.addr());
    Lookup l("nx.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1, 8000));
    EXPECT_EQ(std::vector<int>{DNS_ERR_TIMEOUT}, l.out.failed);
    EXPECT_GE(l.out.ms_to(0), 4500.0);
    EXPECT_LT(l.out.ms_to(0), 6500.0);
    EXPECT_EQ(1u, silent.queries());
}

// ---------------------------------------------------------------------------
// Against the scripted responder

class ScriptedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_NAMESPACE();
        s1_.reset(new dnstest::ScriptedServer("127.0.0.31"));
        s2_.reset(new dnstest::ScriptedServer("127.0.0.32"));
        ASSERT_TRUE(s1_->ok() && s2_->ok());
        ASSERT_EQ(0, dns_set_default_servers(nullptr, nullptr));
        use_servers(s1_->addr());
    }
    // Answers every query with these addresses.
    static dnstest::ScriptedServer::Script answer_with(std::vector<uint32_t> a)
    {
        return [a](dnstest::ScriptedServer &s, const dnstest::Question &q) {
            s.reply(q, dnstest::make_answer(q, a));
        };
    }
    std::unique_ptr<dnstest::ScriptedServer> s1_, s2_;
};

TEST_F(ScriptedTest, ConfiguredServerEqualToDefaultIsAskedOnce)
{
    // Server 1 is the primary default: two queries, not three.
    s1_->set_script(answer_with({ip("10.3.0.1")}));
    s2_->set_script(answer_with({ip("10.3.0.2")}));
    ASSERT_EQ(0, dns_set_default_servers(s1_->addr_text(), s2_->addr_text()));
    Lookup l("dedup.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    sleep_ms(100);
    EXPECT_EQ(1u, s1_->queries());
    EXPECT_EQ(1u, s2_->queries());
    EXPECT_EQ(1u, l.out.total());
}

TEST_F(ScriptedTest, UnsendableQueryDoesNotHoldTheAttempt)
{
    // The default resolver has no route, so its query is never sent; the
    // configured server's answer alone decides, whether it is read before
    // or after the failed send is known, and at once, not after the ticks.
    ASSERT_EQ(0, dns_set_default_servers("10.99.0.2", nullptr));
    s1_->set_script(answer_with({ip("10.3.1.1")}));
    Lookup ok("one-sent-ok.test");
    ok.start();
    ASSERT_TRUE(ok.out.wait(1));
    EXPECT_EQ(std::vector<uint32_t>{ip("10.3.1.1")}, ok.out.ok);
    s1_->set_script([](dnstest::ScriptedServer &s, const dnstest::Question &q) {
        s.reply(q, dnstest::make_answer(q, 3, {}));
    });
    Lookup nx("one-sent-nx.test");
    nx.start();
    ASSERT_TRUE(nx.out.wait(1, 1500)) << "the attempt waited for the query that was never sent";
    sleep_ms(100);
    EXPECT_EQ(std::vector<int>{DNS_ERR_RESPONSE}, nx.out.failed);
    EXPECT_TRUE(nx.out.ok.empty());
}

TEST_F(ScriptedTest, CachedAddressesAreHandedOutWithoutTraffic)
{
    s1_->set_script(answer_with({ip("10.4.0.1"), ip("10.4.0.2"), ip("10.4.0.3")}));
    Lookup l("cached.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    // Each further start hands out the next address before it returns.
    for (size_t n = 2; n <= 3; ++n) {
        l.start();
        ASSERT_EQ(n, l.out.total());
        EXPECT_TRUE(pthread_equal(pthread_self(), l.out.threads.back()));
    }
    EXPECT_EQ(1u, s1_->queries());
    EXPECT_EQ(addrs({"10.4.0.1", "10.4.0.2", "10.4.0.3"}),
              std::set<uint32_t>(l.out.ok.begin(), l.out.ok.end()));
    // Used up: the next start goes on the wire again.
    l.start();
    ASSERT_TRUE(l.out.wait(4));
    EXPECT_EQ(2u, s1_->queries());
}

TEST_F(ScriptedTest, ChangedServerSetDropsTheCache)
{
    s1_->set_script(answer_with({ip("10.5.0.1"), ip("10.5.0.2")}));
    s2_->set_script(answer_with({ip("10.5.0.9")}));
    Lookup l("change.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    sleep_ms(50);
    use_servers(s2_->addr());
    l.start();
    ASSERT_TRUE(l.out.wait(2));
    EXPECT_EQ(ip("10.5.0.9"), l.out.ok[1]);
    EXPECT_EQ(1u, s2_->queries());
    EXPECT_EQ(0u, l.next()) << "the address left from the old set was dropped";
}

TEST_F(ScriptedTest, HostPathAsksForTheHost)
{
    s1_->set_script(answer_with({ip("10.6.0.1"), ip("10.6.0.2")}));
    Lookup l("camera.test/stream/1");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    ASSERT_EQ(1u, s1_->queries());
    EXPECT_EQ("camera.test", s1_->seen()[0].name);
    // The request is the whole string: the bare host is another one.
    EXPECT_EQ(0u, dns_get_next_ip("camera.test", Outcome::success, Outcome::failure, &l.out));
    EXPECT_NE(0u, l.next());
}

TEST_F(ScriptedTest, ForgedAndBrokenDatagramsAreDropped)
{
    // Before the real answer: the right id from an address that was not
    // asked, from the right address but another port, the wrong id, and
    // a datagram too short for a header.  None of them ends the attempt.
    s1_->set_script([](dnstest::ScriptedServer &s, const dnstest::Question &q) {
        s.reply(q, dnstest::make_answer(q, {ip("6.6.6.1")}), "127.0.0.40");
        s.reply(q, dnstest::make_answer(q, {ip("6.6.6.2")}), nullptr, 5353);
        dnstest::Question other = q;
        other.raw[0] ^= 0x5A;
        s.reply(q, dnstest::make_answer(other, {ip("6.6.6.3")}));
        s.reply(q, std::vector<uint8_t>(q.raw.begin(), q.raw.begin() + 8));
        s.reply(q, dnstest::make_answer(q, {ip("10.7.0.1")}));
    });
    Lookup l("forged.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    sleep_ms(100);
    EXPECT_EQ(std::vector<uint32_t>{ip("10.7.0.1")}, l.out.ok);
    EXPECT_EQ(0u, l.next());
    EXPECT_TRUE(l.out.failed.empty());
}

TEST_F(ScriptedTest, RepeatedAnswerIsCountedOnce)
{
    // A duplicated datagram must not stand for the other server's answer.
    s1_->set_script([](dnstest::ScriptedServer &s, const dnstest::Question &q) {
        const auto a = dnstest::make_answer(q, {ip("10.8.0.1")});
        s.reply(q, a);
        s.reply(q, a);
    });
    s2_->set_script([](dnstest::ScriptedServer &s, const dnstest::Question &q) {
        sleep_ms(150);
        s.reply(q, dnstest::make_answer(q, {ip("10.8.0.2")}));
    });
    use_servers(s1_->addr(), s2_->addr());
    Lookup l("twice.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    EXPECT_EQ(ip("10.8.0.1"), l.out.ok[0]);
    sleep_ms(300);
    EXPECT_EQ(ip("10.8.0.2"), l.next());
}

TEST_F(ScriptedTest, AddressListedTwiceIsCachedOnce)
{
    s1_->set_script(
        answer_with({ip("10.12.0.1"), ip("10.12.0.2"), ip("10.12.0.1"), ip("10.12.0.1")}));
    Lookup l("twin.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    std::vector<uint32_t> handed = l.out.ok;
    for (uint32_t a; (a = l.next()) != 0;)
        handed.push_back(a);
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ((std::vector<uint32_t>{ip("10.12.0.1"), ip("10.12.0.2")}), handed);
}

TEST_F(ScriptedTest, AnswerRecordsWithFullNamesAndCutShort)
{
    // First record with its owner written out, second with a pointer, a
    // CNAME in between, and a third whose data ends beyond the datagram.
    s1_->set_script([](dnstest::ScriptedServer &s, const dnstest::Question &q) {
        dnstest::Record cname;
        cname.type = 5;
        cname.rdata = {3, 'f', 'o', 'o', 0xC0, 12};
        auto pkt = dnstest::make_answer(
            q, 0,
            {dnstest::a_record(ip("10.9.0.1"), false), cname, dnstest::a_record(ip("10.9.0.2")),
             dnstest::a_record(ip("10.9.0.3"))});
        pkt.resize(pkt.size() - 2);
        s.reply(q, pkt);
    });
    Lookup l("records.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    std::set<uint32_t> got(l.out.ok.begin(), l.out.ok.end());
    for (uint32_t a; (a = l.next()) != 0;)
        got.insert(a);
    EXPECT_EQ(addrs({"10.9.0.1", "10.9.0.2"}), got);
}

TEST_F(ScriptedTest, OwnerNamesAreWalkedByTheirLabels)
{
    // Label bytes of 0xC0 and above (UTF-8 here) inside a written-out owner
    // name are characters, not a compression pointer.
    s1_->set_script([](dnstest::ScriptedServer &s, const dnstest::Question &q) {
        s.reply(q, dnstest::make_answer(q, 0, {dnstest::a_record(ip("10.13.0.1"), false)}));
    });
    Lookup l("caf\xC3\xA9.\xFF\xC0.test");
    l.start();
    ASSERT_TRUE(l.out.wait(1));
    EXPECT_EQ(std::vector<uint32_t>{ip("10.13.0.1")}, l.out.ok);
    EXPECT_TRUE(l.out.failed.empty());
}

TEST_F(ScriptedTest, TransactionIdsAreNotACounter)
{
    s1_->set_script(answer_with({ip("10.10.0.1")}));
    for (int i = 0; i < 12; ++i) {
        Lookup l("id" + std::to_string(i) + ".test");
        l.start();
        ASSERT_TRUE(l.out.wait(1));
    }
    const std::vector<dnstest::Question> seen = s1_->seen();
    ASSERT_EQ(12u, seen.size());
    int steps_of_one = 0;
    std::set<uint16_t> ids;
    for (size_t i = 0; i < seen.size(); ++i) {
        ids.insert(seen[i].id);
        if (i > 0 && static_cast<uint16_t>(seen[i].id - seen[i - 1].id) == 1)
            ++steps_of_one;
    }
    EXPECT_LT(steps_of_one, 3);
    EXPECT_GE(ids.size(), 11u);
}

TEST_F(ScriptedTest, StoppedAttemptCallsNothing)
{
    s1_->set_script([](dnstest::ScriptedServer &s, const dnstest::Question &q) {
        sleep_ms(150);
        s.reply(q, dnstest::make_answer(q, {ip("10.11.0.1")}));
    });
    Lookup l("stopped.test");
    l.start();
    ASSERT_TRUE([&] {
        for (int i = 0; i < 300 && s1_->queries() == 0; ++i)
            sleep_ms(1);
        return s1_->queries() == 1;
    }());
    EXPECT_EQ(0, l.stop());
    sleep_ms(400);
    EXPECT_EQ(0u, l.out.total());
    EXPECT_EQ(0u, l.next());
    EXPECT_EQ(0, dns_query_free(l.name.c_str(), Outcome::success, Outcome::failure, &l.out));
    EXPECT_EQ(-1, l.stop());
}

TEST_F(ScriptedTest, QueryDatagramLayout)
{
    // The exported sender, from a socket of the caller's.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(0, send_dns_query_packet("ab.c/x", s1_->addr(), fd));
    EXPECT_EQ(-1, send_dns_query_packet("", s1_->addr(), fd));
    EXPECT_EQ(-1, send_dns_query_packet(nullptr, s1_->addr(), fd));
    EXPECT_EQ(-1, send_dns_query_packet("ab.c", 0, fd));
    EXPECT_EQ(-1, send_dns_query_packet("ab.c", s1_->addr(), -1));
    int afd = -1;
    ASSERT_EQ(0, dns_query_async("d.e", s1_->addr(), &afd));
    EXPECT_GE(afd, 0);
    EXPECT_EQ(-1, dns_query_async("d.e", 0, &afd));
    for (int i = 0; i < 300 && s1_->queries() < 2; ++i)
        sleep_ms(1);
    const std::vector<dnstest::Question> seen = s1_->seen();
    ASSERT_EQ(2u, seen.size());
    const std::vector<uint8_t> want = {1, 0,   0,   1, 0,   0, 0, 0, 0, 0,
                                       2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1};
    EXPECT_EQ(want, std::vector<uint8_t>(seen[0].raw.begin() + 2, seen[0].raw.end()));
    EXPECT_EQ(4u + 18u, seen[0].raw.size());
    EXPECT_EQ("d.e", seen[1].name);
    close(fd);
    close(afd);
}

}  // namespace
