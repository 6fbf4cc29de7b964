// The console's families: proxy hosts and upstreams, system settings, live counters and the
// probe history; and the pure pieces their tests reach.
#pragma once
#include <stdint.h>

#include <optional>
#include <span>
#include <string>

#include "adminweb_commands.h"

namespace vor::adminweb {

std::span<const Command> proxy_commands();
std::span<const Command> upstream_commands();
std::span<const Command> system_commands();
std::span<const Command> realtime_commands();
std::span<const Command> rth_commands();

// A proxy or upstream host as it is stored: leading white space, an "http://" prefix and the
// default port of ssl_opt removed, lower case; nothing when it is empty or longer than 200 bytes.
std::optional<std::string> normalise_host(const char* host, int32_t ssl_opt);

// A proxy host may hold the wildcards * and ?, an upstream the template $0.
enum class HostFamily { kProxy, kUpstream };

// True when a normalised host is a form a request can match or a connection can reach: an
// optional kept "https://", then a host name or a dotted IPv4 address, and an optional ":PORT"
// of 1 to 65535.
bool host_form_ok(const std::string& host, HostFamily family);

// The share of the bytes sent to clients that did not come from upstream, "%-2.2f%%".
std::string data_stream_rate(uint64_t sent, uint64_t received);

// The clock (seconds) of the live list's once-a-minute session refresh; tests replace it.
extern int64_t (*realtime_clock)();

// The streaming probes ("realtime" "instantrequest" and "diskcache"), the page head file they
// use (read at init), and the HTML form of a probe line: at most about 8 KiB, NUL-ended, in an
// 8,232-byte buffer; answers its length.
void probe_request(const Request& r);
void probe_diskcache(const Request& r);
void probe_head_load();
size_t probe_html_escape(const char* in, size_t length, char* out);
constexpr int32_t kProbeCloseDelay = 1800000;

// The probe history: loaded at init (again: reloaded), saved by the timer rth_arm_save arms
// (its id, 0 or below when none; tests replace it).
void rth_load();
void rth_save();
extern int32_t (*rth_arm_save)(uint32_t ms);

}  // namespace vor::adminweb
