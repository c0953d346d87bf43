// Metrics for monitoring: the counters that the daemon keeps as it works,
// and the page in the Prometheus text format that shows them (served by the
// listener of metrics_http.h).
//
// The hooks below are what the rest of the daemon calls; each costs an
// atomic add or less while the listener is off, and no memory per client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct utableuser;

// At each reload, with the reload lock held exclusive: counts the reload and
// keeps the clients' totals or drops them as "kolvd_metrics" now says.
void metrics_reload();

// Keeps the clients' totals or drops them as "kolvd_metrics" says (at
// start-up; a reload does it in metrics_reload).
void metrics_keep_totals_as_configured();

// One control request of the given command number (0: no form matched)
// answered with "+OK" (ok) or "-ERR".
void metrics_request(int number, bool ok);

// Lives as long as one control connection is served.
class MetricsConnection {
public:
    MetricsConnection();
    ~MetricsConnection();
    MetricsConnection(const MetricsConnection &) = delete;
    MetricsConnection &operator=(const MetricsConnection &) = delete;
};

// Lives as long as one accounting pass: its duration and the clients it
// took counters of (each MetricsTake made in its thread meanwhile).
class MetricsPass {
public:
    MetricsPass();
    ~MetricsPass();
    MetricsPass(const MetricsPass &) = delete;
    MetricsPass &operator=(const MetricsPass &) = delete;

private:
    int64_t start_ns_;
    int clients_ = 0;
    int at_limit_ = 0;
    MetricsPass *outer_;
    friend class MetricsTake;
    friend void metrics_drops(const utableuser &u, uint64_t up, uint64_t down);
};

// Made, with LockUTable held, before the counters of a slot are taken from
// the kernel (the accounting pass, a modify); when it ends, what the slot's
// counters gained meanwhile is added to its address's running totals, which
// "info" never zeroes. The totals are kept only while the listener is
// configured.
class MetricsTake {
public:
    explicit MetricsTake(const utableuser &u);
    ~MetricsTake();
    MetricsTake(const MetricsTake &) = delete;
    MetricsTake &operator=(const MetricsTake &) = delete;

private:
    const utableuser &u_;
    uint64_t up_, down_;
};

// Whether the clients' running totals are kept (the listener is
// configured): only then does the accounting pass also ask the kernel what
// each address's pipes dropped.
bool metrics_keeps_totals();

// With LockUTable held, in an accounting pass: the packets that the pipes
// of the slot's address dropped since the pass before, per direction, are
// added to its running totals; an address with any counts as at its limit
// in the pass's gauge.
void metrics_drops(const utableuser &u, uint64_t up, uint64_t down);

// The page that GET /metrics answers, as one text (tests; the listener
// writes it in pieces as it copies the table).
std::string metrics_page();
// The same page handed to sink piece by piece as it is made, with no lock
// held while sink runs (so it may change the table meanwhile); a sink that
// returns false ends the page.
void metrics_write_page(const std::function<bool(const char *, size_t)> &sink);

// Keeps the clients' running totals (on) or drops them (off), as a
// configured listener does; for tests that run no listener.
void metrics_keep_client_totals(bool on);
