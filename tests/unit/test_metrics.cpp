// The metrics page: the clients' running byte totals beside the table's
// counters that "info" zeroes, the pass's figures, the request counts, and
// the page's form.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "conf.h"
#include "kernel/records.h"
#include "metrics.h"
#include "plan.h"
#include "reports.h"
#include "usertable.h"

namespace kolvd_test_metrics {

// Every rule counts `per_take` bytes between two takes.
std::map<int, uint64_t> *g_taken = nullptr;
uint64_t g_per_take = 0;

void fake_take_counters(int client, uint64_t *in, uint64_t *out)
{
    if (client < 0)
        return;
    *in += g_per_take;
    *out += 2 * g_per_take;
    (*g_taken)[client] += 3 * g_per_take;
}

// The kernel's drops behind each rule number until the next take; rules
// listed in g_nowhere send to no pipe (flags 0). g_during runs inside the
// request, as a change in another thread could.
std::map<int, uint64_t> g_drops;
std::set<int> g_nowhere;
int g_drop_asks = 0;
int g_drops_refusal = 0;
void (*g_during)() = nullptr;

int fake_take_drops(dn_drops_take *r, size_t n)
{
    g_drop_asks++;
    if (g_drops_refusal != 0)
        return g_drops_refusal;
    for (size_t i = 0; i < n; i++) {
        r[i].flags = g_nowhere.count(r[i].rule) ? 0 : DN_DROPS_PIPE;
        r[i].drops = g_drops[r[i].rule];
        g_drops[r[i].rule] = 0;
    }
    if (g_during)
        g_during();
    return 0;
}

int fake_get_macaddr(const char *, char *mac)
{
    strcpy(mac, "FF:FF:FF:FF:FF:FF");
    return 0;
}

// The value of the sample line that begins with `series` and a blank; -1
// when the page has none.
double sample(const std::string &page, const std::string &series)
{
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, series.size() + 1, series + " ") == 0)
            return std::stod(line.substr(series.size() + 1));
    return -1;
}

std::string bytes(const char *ip, const char *direction)
{
    return std::string("kolvd_client_bytes_total{address=\"") + ip + "\",direction=\"" +
           direction + "\"}";
}

class Metrics : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_calls = plan_calls;
        saved_utable = utable;
        saved_max = MaxUsers;
        saved_current = CurrentUsers;
        conf_reset_defaults();
        g_taken = &taken;
        g_per_take = 100;
        plan_calls.take_counters = fake_take_counters;
        plan_calls.get_macaddr = fake_get_macaddr;
        plan_calls.take_drops = fake_take_drops;
        g_drops.clear();
        g_nowhere.clear();
        g_drop_asks = 0;
        g_drops_refusal = 0;
        g_during = nullptr;
        table.assign(8, utableuser{});
        for (auto &u : table)
            u.firewall_id = static_cast<uint32_t>(-1);
        utable = table.data();
        MaxUsers = 8;
        CurrentUsers = 0;
        metrics_keep_client_totals(true);
    }
    void TearDown() override
    {
        metrics_keep_client_totals(false);
        plan_calls = saved_calls;
        utable = saved_utable;
        MaxUsers = saved_max;
        CurrentUsers = saved_current;
        g_taken = nullptr;
        conf_reset_defaults();
    }
    void put(int i, uint32_t client, const char *ip)
    {
        utableuser &u = table[static_cast<size_t>(i)];
        u.client_id = client;
        u.firewall_id = static_cast<uint32_t>(2 * i);
        snprintf(u.ip_addr, sizeof u.ip_addr, "%s", ip);
        snprintf(u.login, sizeof u.login, "c%u", client);
        CurrentUsers++;
    }
    void drop(int i)
    {
        table[static_cast<size_t>(i)].client_id = 0;
        table[static_cast<size_t>(i)].ip_addr[0] = '\0';
        CurrentUsers--;
    }
    void info()
    {
        FILE *f = tmpfile();
        infousers(fileno(f), nullptr, nullptr);
        fclose(f);
    }

    std::map<int, uint64_t> taken;
    std::vector<utableuser> table;
    PlanCalls saved_calls;
    utableuser *saved_utable;
    int saved_max, saved_current;
};

TEST_F(Metrics, TotalsGrowWithEveryPassAndInfoDoesNotZeroThem)
{
    put(0, 7, "10.0.0.5");
    put(3, 8, "10.0.0.6");
    ut_account();
    std::string page = metrics_page();
    EXPECT_EQ(sample(page, bytes("10.0.0.5", "upload")), 100);
    EXPECT_EQ(sample(page, bytes("10.0.0.5", "download")), 200);
    EXPECT_EQ(sample(page, bytes("10.0.0.6", "upload")), 100);
    EXPECT_EQ(sample(page, "kolvd_accounting_pass_clients"), 2);
    EXPECT_EQ(sample(page, "kolvd_clients"), 2);
    EXPECT_EQ(sample(page, "kolvd_clients_max"), 8);

    info(); // reports and zeroes the slots' counters
    EXPECT_EQ(table[0].counter_up, 0u);
    g_per_take = 50;
    ut_account();
    page = metrics_page();
    EXPECT_EQ(sample(page, bytes("10.0.0.5", "upload")), 150);
    EXPECT_EQ(sample(page, bytes("10.0.0.5", "download")), 300);
    // The totals are what the kernel's rules counted for the address.
    EXPECT_EQ(sample(page, bytes("10.0.0.5", "upload")) +
                  sample(page, bytes("10.0.0.5", "download")),
              static_cast<double>(taken[0]));
}

TEST_F(Metrics, ASlotTakenOverByAnotherAddressStartsAfresh)
{
    put(0, 7, "10.0.0.5");
    ut_account();
    drop(0);
    // A deleted client is not on the page.
    EXPECT_EQ(sample(metrics_page(), bytes("10.0.0.5", "upload")), -1);
    put(0, 9, "10.0.0.9");
    std::string page = metrics_page();
    EXPECT_EQ(sample(page, bytes("10.0.0.9", "upload")), 0); // not yet counted
    ut_account();
    EXPECT_EQ(sample(metrics_page(), bytes("10.0.0.9", "upload")), 100);
}

TEST_F(Metrics, WithoutTheListenerNoTotalsAreKept)
{
    metrics_keep_client_totals(false);
    put(0, 7, "10.0.0.5");
    ut_account();
    EXPECT_EQ(table[0].counter_up, 100u); // the accounting itself goes on
    EXPECT_EQ(sample(metrics_page(), bytes("10.0.0.5", "upload")), 0);
}

std::string dropped(const char *ip, const char *direction)
{
    return std::string("kolvd_client_dropped_packets_total{address=\"") + ip +
           "\",direction=\"" + direction + "\"}";
}

// The pass ends with one drop take for every address it counted (upload
// rule, download rule); the drops add up per address and direction, and
// the gauge counts the addresses that dropped in the last pass.
TEST_F(Metrics, DropsTakenAtEachPassAddUpPerAddress)
{
    put(0, 7, "10.0.0.5"); // rules cfgFwStart + 0 and + 1
    put(3, 8, "10.0.0.6"); // rules cfgFwStart + 6 and + 7
    put(5, 9, "10.0.0.8"); // rules cfgFwStart + 10 and + 11
    g_drops[cfgFwStart + 1] = 5;
    g_drops[cfgFwStart + 6] = 2;
    g_drops[cfgFwStart + 10] = 9;
    g_nowhere.insert(cfgFwStart + 10); // the kernel found no pipe there
    ut_account();
    EXPECT_EQ(g_drop_asks, 1);
    std::string page = metrics_page();
    EXPECT_EQ(sample(page, dropped("10.0.0.5", "upload")), 0);
    EXPECT_EQ(sample(page, dropped("10.0.0.5", "download")), 5);
    EXPECT_EQ(sample(page, dropped("10.0.0.6", "upload")), 2);
    EXPECT_EQ(sample(page, dropped("10.0.0.8", "upload")), 0);
    EXPECT_EQ(sample(page, "kolvd_clients_at_limit"), 2);

    // A quiet pass: the counters stay, the gauge falls.
    g_drops[cfgFwStart + 7] = 1;
    ut_account();
    page = metrics_page();
    EXPECT_EQ(sample(page, dropped("10.0.0.5", "download")), 5);
    EXPECT_EQ(sample(page, dropped("10.0.0.6", "download")), 1);
    EXPECT_EQ(sample(page, "kolvd_clients_at_limit"), 1);

    // A refusal adds nothing and the pass goes on; so does an address that
    // left its slot while the kernel answered.
    g_drops[cfgFwStart + 1] = 3;
    g_drops_refusal = -EINVAL;
    ut_account();
    EXPECT_EQ(sample(metrics_page(), dropped("10.0.0.5", "download")), 5);
    EXPECT_EQ(sample(metrics_page(), "kolvd_clients_at_limit"), 0);
    g_drops_refusal = 0;
    g_drops[cfgFwStart + 1] = 3;
    g_drops[cfgFwStart + 6] = 4;
    g_during = [] { snprintf(utable[3].ip_addr, sizeof utable[3].ip_addr, "10.0.0.7"); };
    ut_account();
    page = metrics_page();
    EXPECT_EQ(sample(page, dropped("10.0.0.5", "download")), 8);
    EXPECT_EQ(sample(page, dropped("10.0.0.7", "upload")), 0);
    EXPECT_EQ(sample(page, "kolvd_clients_at_limit"), 1);

    // Without the listener the kernel is not asked.
    metrics_keep_client_totals(false);
    g_drop_asks = 0;
    ut_account();
    EXPECT_EQ(g_drop_asks, 0);
}

TEST_F(Metrics, RequestsCountedByFormAndResult)
{
    auto count = [](const char *form, const char *result) {
        return sample(metrics_page(), std::string("kolvd_requests_total{request=\"") + form +
                                          "\",result=\"" + result + "\"}");
    };
    double add_err = count("add", "err"), add_ok = count("add", "ok");
    double unknown = count("unknown", "err"), ping = count("ping", "ok");
    metrics_request(3, false);
    metrics_request(3, true);
    metrics_request(3, true);
    metrics_request(0, false);
    metrics_request(12, true);
    metrics_request(42, false); // no such form: counted as unknown
    EXPECT_EQ(count("add", "err"), add_err + 1);
    EXPECT_EQ(count("add", "ok"), add_ok + 2);
    EXPECT_EQ(count("unknown", "err"), unknown + 2);
    EXPECT_EQ(count("ping", "ok"), ping + 1);
    // A form that always answers "+OK" has no err series.
    EXPECT_EQ(count("ping", "err"), -1);
}

// The request series are the request table's forms, in its order: an ok
// series for each, an err series for those that can fail, and no other.
TEST_F(Metrics, RequestSeriesAreTheRequestTablesForms)
{
    std::vector<std::string> want;
    for (size_t k = 0; k < request_kind_count(); k++) {
        const RequestKind &kind = request_kind(k);
        want.push_back(std::string("kolvd_requests_total{request=\"") + kind.metric +
                       "\",result=\"ok\"}");
        if (kind.can_fail)
            want.push_back(std::string("kolvd_requests_total{request=\"") + kind.metric +
                           "\",result=\"err\"}");
    }
    std::vector<std::string> got;
    std::istringstream in(metrics_page());
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 21, "kolvd_requests_total{") == 0)
            got.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::string(request_kind(request_kind_count() - 1).metric), "unknown");
    EXPECT_EQ(std::string(request_kind(request_kind_index(7)).metric), "show_client");
    EXPECT_EQ(request_kind_index(42), request_kind_count() - 1);
}

TEST_F(Metrics, PassesAndConnectionsCounted)
{
    std::string before = metrics_page();
    double passes = sample(before, "kolvd_accounting_passes_total");
    double open = sample(before, "kolvd_connections_open");
    double served = sample(before, "kolvd_connections_total");
    {
        MetricsConnection c1, c2;
        EXPECT_EQ(sample(metrics_page(), "kolvd_connections_open"), open + 2);
    }
    ut_account();
    std::string after = metrics_page();
    EXPECT_EQ(sample(after, "kolvd_connections_open"), open);
    EXPECT_EQ(sample(after, "kolvd_connections_total"), served + 2);
    EXPECT_EQ(sample(after, "kolvd_accounting_passes_total"), passes + 1);
    EXPECT_GE(sample(after, "kolvd_accounting_pass_duration_seconds"), 0);
}

// The page copies the table in batches and writes between them: a client
// deleted after its slot was copied, whose slot another address takes, and
// added again in a slot not yet copied, is still one series per direction.
TEST_F(Metrics, AnAddressAddedAgainDuringTheWriteComesOnce)
{
    table.assign(600, utableuser{});
    utable = table.data();
    MaxUsers = 600;
    put(10, 7, "10.0.0.5");
    put(20, 8, "10.0.0.6");
    std::string page;
    bool changed = false;
    metrics_write_page([&](const char *data, size_t len) {
        page.append(data, len);
        if (!changed && page.find("kolvd_client_bytes_total{") != std::string::npos) {
            changed = true; // the first batch is written: slots 0 to 255
            drop(10);
            put(10, 9, "10.0.0.9");
            put(500, 7, "10.0.0.5");
        }
        return true;
    });
    ASSERT_TRUE(changed);
    std::istringstream in(page);
    std::string line;
    std::map<std::string, int> seen;
    while (std::getline(in, line))
        if (line[0] != '#')
            seen[line.substr(0, line.rfind(' '))]++;
    for (const auto &s : seen)
        EXPECT_EQ(s.second, 1) << s.first;
    EXPECT_EQ(seen.count(bytes("10.0.0.5", "upload")), 1u);
    EXPECT_EQ(seen.count(bytes("10.0.0.6", "download")), 1u);
}

// Each family is announced once, by HELP and TYPE, before its samples, and
// its samples stand together.
TEST_F(Metrics, PageForm)
{
    put(0, 7, "10.0.0.5");
    put(1, 8, "10.0.0.6");
    std::istringstream in(metrics_page());
    std::string line, current;
    std::set<std::string> seen;
    int samples = 0;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        if (line.compare(0, 7, "# HELP ") == 0) {
            current = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(seen.insert(current).second) << current;
            continue;
        }
        if (line.compare(0, 7, "# TYPE ") == 0) {
            EXPECT_EQ(line.substr(7, current.size()), current);
            continue;
        }
        std::string name = line.substr(0, line.find_first_of("{ "));
        EXPECT_EQ(name, current) << line;
        samples++;
    }
    EXPECT_GT(samples, 20);
}

} // namespace kolvd_test_metrics
