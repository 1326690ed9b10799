// Daily usage counts (images and videos produced per local day) and their anonymous report to
// the maker's server. Counting always happens; only sending is switched, by the build (ACTIVE)
// and by the user's setting "stats_enabled". A report carries absolute per-day totals of today
// and the 30 days before, so sending the same days again never adds up on the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

namespace zrstudio::stats {

using ojson = nlohmann::ordered_json;

// The sender's waits (tests shorten them through the loop's time scale).
inline std::chrono::milliseconds FIRST_WAIT{8000};     // after start
inline std::chrono::milliseconds PASS_WAIT{3600000};   // after a delivered report, or while off
inline std::chrono::milliseconds RETRY_WAIT{120000};   // after a failed report
inline std::chrono::milliseconds GATHER_WAIT{3000};    // after a wake-up, to merge close finishes
// Limit for connecting and for every wait for reply data.
inline std::chrono::milliseconds SEND_LIMIT{15000};
inline std::chrono::milliseconds SEND_TOTAL{30000};  // the whole report

inline constexpr const char* CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS stats_daily (day TEXT PRIMARY KEY, images INTEGER NOT NULL "
    "DEFAULT 0, videos INTEGER NOT NULL DEFAULT 0)";

// Where reports go: TARVO_STATS_URL when present, else the maker's report address. Fixed on
// first use.
const std::string& REPORT_URL();
// Reports may be sent at all: a packaged build, or TARVO_STATS_DEV=1. Fixed on first use (after
// the build's kind is known, see update/install.h).
bool ACTIVE();
// ACTIVE() and the setting "stats_enabled" is not "0" (read on every call).
bool enabled();
// The stored identifier, or a new random one (32 lower-case hex digits of a version 4 UUID)
// stored first when the stored one is not exactly 32 characters long.
std::string install_id();
// Creates the table and counts the finished generation tasks of the last 30 days once per
// database. Database errors reach the caller.
void init();
// Adds n to the images column when kind is "image", else to videos, of that day's row.
void _add(const std::string& day, const std::string& kind, std::int64_t n);
// A finished task saved n files of this kind: counts them under today and wakes the sender.
// n <= 0 does nothing at all.
void record(const std::string& kind, std::int64_t n);
// The report: {"install", "version", "days": [{"d","img","vid"}...]} for today and 30 days back.
ojson _payload();
// The report's exact body text.
std::string report_body();
// One report, blocking (run it off the loop). Returns the parsed reply; throws on every failure
// (no connection, time-out, status, a reply that is not UTF-8 JSON, a database error).
ojson send_now();
// The sender; runs until cancelled.
boost::asio::awaitable<void> loop();

// The local calendar date of `t` as YYYY-MM-DD, and the date `days` calendar days before it.
std::string local_day(std::time_t t);
std::string local_day_before(std::time_t t, int days);

// Tests only: forget the sender's wake-up event (a test runs the sender on a private loop).
void _reset_for_tests();

}  // namespace zrstudio::stats
