// The metrics listener: an optional HTTP listener ("kolvd_metrics", an IPv4
// address and port) with a thread of its own, which answers GET /metrics
// with the page of metrics.h in the Prometheus text format.
#pragma once

#include <cstdint>
#include <string>

// At start-up, once the tables and the control listener are there: keeps
// the clients' totals as configured and opens the metrics listener when
// "kolvd_metrics" names an address.
void metrics_start();

// After a reload (metrics_reload), with no lock held, around the move of the
// control listener: the first closes the metrics listener when its address
// changed (so that the control listener may take its port), the second
// opens the one now configured (also one that could not be opened before).
// Each returns once the listener's thread has done it, which never waits on
// a scraper.
void metrics_release_moved();
void metrics_open();

// ---------------------------------------------------------------------------
// The reading of one scraper's request, as the listener's thread does it.

// A connection whose request head is being read.
struct MetricsRequest {
    int fd;
    int64_t deadline;  // monotonic_ns() by which the head must be complete
    std::string head;
    bool done = false;  // the head is complete, or the peer stopped sending
};

// Whether a head is complete: its blank line came, or 4 KiB of it did.
bool metrics_request_complete(const std::string &head);

// Reads what the peer of a non-blocking descriptor has sent, without
// waiting; marks the head done when it is complete or the peer has ended
// or failed.
void metrics_read_request(MetricsRequest &r);

// What a request head (as far as it came) is answered with: its first line
// must be METHOD PATH VERSION; GET and HEAD of /metrics (a query after "?"
// ignored) get the page, with and without its body.
enum class MetricsReply { kBadRequest, kNotAllowed, kNotFound, kPage, kHeadOnly };
MetricsReply metrics_reply(const std::string &head);
