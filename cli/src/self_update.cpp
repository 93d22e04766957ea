/*
 * Looks up the newest published version, at most once per recheck period when a cache file can be
 * used, and logs a notice when the running version is older. A fresh cache entry answers without
 * network access; otherwise the version is fetched and stored with the time of the check. The
 * version and time parsers serve as validation for both sources, so a damaged cache counts as no
 * cache and a bad response as no answer. Failures along this path end in an empty optional or a
 * silent return, and the notice is simply not shown.
 */
#include "self_update.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include "base/log.hpp"
#include "vek/build_info.hpp"
#include <cli/client/http.hpp>
#include <cli/client/settings.hpp>

namespace cli::self_update {

namespace {

constexpr std::string_view kCacheFile = ".vek-update";

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // No leading zeros, as in any version number.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars reports overflow through `ec`, so 18446744073709551616, one above the 64-bit
    // maximum, is refused and not wrapped.
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    return n;
}

// Splits a dot-separated list and refuses the whole list when one part is bad. An empty part is
// bad too, so "", "a..b" and "a." all fail. `numeric_rule` adds the ban on leading zeros: "01"
// fails as a pre-release part but passes in build metadata.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_rule) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (id.empty() ||
            id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") !=
                std::string_view::npos)
            return std::nullopt;
        if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
            return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos)
            return out;
        start = dot + 1;
    }
}

// Numbers are compared as text, so their size has no limit. Of two numbers the one with more
// digits is larger, and with equal length text order is number order: "9" is below "10".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        if (a.size() != b.size())
            return a.size() <=> b.size(); // no leading zeros in pre-release numbers
        return a.compare(b) <=> 0;
    }
    // A number ranks below a part with letters, so "1" comes before "alpha".
    if (an != bn)
        return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// The first differing part decides. If one list is the beginning of the other, the shorter is
// lower: "rc" comes before "rc.1".
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0)
            return c;
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids)
        out += (out.empty() ? "" : ".") + id;
    return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at a year's end.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The adjustment for negative years makes the division
    // round down, which keeps `yoe` within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. The month term gives 0 for March, 31 for April and 306 for January.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 on this scale: era 4 gives 584388 and `doe` is
    // 135080, so that date yields 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, by the same March-based count. For z = 0, `doe` is 135080, `yoe`
// 369, `doy` 306 and `mp` 10, which gives 1 January, and the last line moves the year from 1969 to
// 1970.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of the day count first, so that a division by 365 gives the year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// The month must be within 1 to 12, as it indexes the table. By the century rule February has 28
// days in 1900 and 29 in 2000.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

std::optional<unsigned> fixed_digits(std::string_view s, std::size_t pos, std::size_t n) {
    // The length test comes first, since substr throws for a start past the end. Callers can
    // therefore ask for positions that a short text lacks.
    if (pos + n > s.size() || !all_digits(s.substr(pos, n)))
        return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = v * 10 + static_cast<unsigned>(s[pos + i] - '0');
    return v;
}

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home);
    passwd pw{};
    passwd* found = nullptr;
    // The strings of the passwd entry live in this buffer, so the directory is copied into the
    // result before it goes away.
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return std::string(found->pw_dir);
    return std::nullopt;
}

// Gives nothing if the file cannot be opened, which is the normal case before the first check.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(ss).str();
}

// The latest version from the download host: a plain GET (no authentication
// and none of the service client's headers, proxies from the environment)
// whose body is the version. The status is not looked at: a body that is not
// a version (an error page) fails the parse. Any failure gives nothing.
std::optional<SemVer> fetch_latest_version(std::string_view download_host,
                                           std::chrono::milliseconds timeout) {
    try {
        client::TransportOptions options;
        options.timeout = timeout;
        // A version number is a few bytes; anything much longer is not one.
        options.max_body_bytes = 64 * 1024;
        const client::Transport transport(std::move(options));
        std::string host(download_host);
        // The path added below starts with a slash, so trailing ones would double it.
        while (host.ends_with('/'))
            host.pop_back();
        auto response = transport.send(client::Request("GET", host + "/latest/version"));
        if (!response)
            return std::nullopt;
        std::string body = response->text();
        constexpr std::string_view kSpace = " \t\r\n\v\f";
        const std::size_t first = body.find_first_not_of(kSpace);
        if (first == std::string::npos)
            return std::nullopt;
        // `first` exists, so a last non-space character exists as well and the length below is at
        // least 1.
        const std::size_t last = body.find_last_not_of(kSpace);
        return SemVer::parse(std::string_view(body).substr(first, last - first + 1));
    } catch (...) {
        // The check never fails the invocation.
        return std::nullopt;
    }
}

// Replaces the file in one step: a reader, or a second process writing at the
// same moment, sees the old content or a whole new one, never a torn file.
void write_atomically(const std::string& path, std::string_view content) {
    // The temporary file lies beside the target because rename replaces a file in one step only
    // within one file system. mkstemp fills in the X characters in place, giving each process its
    // own name.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return;
    bool ok = true;
    // write may take only part of the data, so the loop continues from what was written.
    for (std::size_t written = 0; ok && written < content.size();) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as a failure, otherwise the loop could go on without progress.
        ok = n > 0;
        written += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // close stands first in the condition so that it runs even after a failed write. Its own error
    // counts, because a write error may show up only here.
    ok = ::close(fd) == 0 && ok;
    // On failure the target keeps its old content and only the temporary file is removed. The
    // caller isn't told; the cost is another fetch on a later run.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0)
        ::unlink(temp.c_str());
}

} // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // Build metadata is cut off first because it may contain a dash: in "1.2.3+a-b" the dash
    // starts no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build)
            return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // The core numbers hold no dash, so the first one starts the pre-release, and further dashes
    // belong to its parts, as in "1.0.0-x-y".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = parse_identifiers(text.substr(dash + 1), true);
        if (!pre)
            return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::size_t d1 = text.find('.');
    std::size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos)
        return std::nullopt;
    auto major = parse_number(text.substr(0, d1));
    auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
    auto patch = parse_number(text.substr(d2 + 1));
    if (!major || !minor || !patch)
        return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty())
        out += "-" + join(pre);
    if (!build.empty())
        out += "+" + join(build);
    return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0)
        return c;
    // With equal numbers a release ranks above its pre-releases, so 1.0.0 is newer than
    // 1.0.0-rc.1. This has to come before the list comparison, where an empty list would rank
    // lowest.
    if (pre.empty() != o.pre.empty())
        return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(pre, o.pre); c != 0)
        return c;
    // Build metadata breaks the last tie: 1.0.0+2 ranks above 1.0.0+1, and both above 1.0.0.
    return compare_identifiers(build, o.build);
}

std::optional<UtcTime> UtcTime::parse_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    auto year = fixed_digits(s, 0, 4);
    auto month = fixed_digits(s, 5, 2);
    auto day = fixed_digits(s, 8, 2);
    auto hour = fixed_digits(s, 11, 2);
    auto minute = fixed_digits(s, 14, 2);
    auto second = fixed_digits(s, 17, 2);
    // The digit tests come first: a value for `second` proves that the text has at least 19
    // characters, so the indexed separators exist.
    if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    // The month is checked before days_in_month uses it. Second 60 is allowed for leap seconds and
    // counts as the first second of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are read but dropped, so the fraction is cut to nanoseconds
            // and cannot overflow.
            if (pos - start < 9)
                nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
        // Scales short fractions up: ".5" leaves 5, and eight multiplications make it 500000000.
        for (std::size_t k = pos - start; k < 9; ++k)
            nanos *= 10;
    }
    std::int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        auto oh = fixed_digits(s, pos + 1, 2);
        auto om = fixed_digits(s, pos + 4, 2);
        if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        offset = (s[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Text after the zone is refused.
    if (pos != s.size())
        return std::nullopt;
    std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    // A local time ahead of UTC has a positive offset, which is taken away: 12:00+02:00 becomes
    // 10:00Z.
    return UtcTime{secs - offset, nanos};
}

UtcTime UtcTime::now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    // Division rounds towards zero, so a time before 1970 needs this step to keep the nanoseconds
    // from being negative.
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return UtcTime{secs, static_cast<std::uint32_t>(rem)};
}

std::string UtcTime::to_rfc3339() const {
    std::int64_t days = seconds / 86400;
    std::int64_t rem = seconds % 86400;
    // Rounds down to the day. One second before the epoch becomes day -1 with 86399 seconds,
    // printed as 1969-12-31T23:59:59Z.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
    // Writes the shortest of 3, 6 or 9 digits that loses nothing, so parse_rfc3339 reads the same
    // value back. Half a second is written as ".500".
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    return out + "Z";
}

std::optional<SelfUpdateMetadata> SelfUpdateMetadata::decode(std::string_view text) {
    // With exceptions off, broken JSON gives a discarded value, which is neither object nor array
    // and ends in the last branch.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    const nlohmann::json* version = nullptr;
    const nlohmann::json* checked = nullptr;
    if (j.is_object()) {
        auto v = j.find("latest_version");
        auto c = j.find("last_checked");
        if (v == j.end() || c == j.end())
            return std::nullopt;
        version = &*v;
        checked = &*c;
    } else if (j.is_array() && j.size() == 2) {
        // A two-element array of version and time is accepted as well, although encode() writes
        // the object form.
        version = &j[0];
        checked = &j[1];
    } else {
        return std::nullopt;
    }
    // get_ref throws on another type, so this test must stay ahead of it.
    if (!version->is_string() || !checked->is_string())
        return std::nullopt;
    auto v = SemVer::parse(version->get_ref<const std::string&>());
    auto t = UtcTime::parse_rfc3339(checked->get_ref<const std::string&>());
    if (!v || !t)
        return std::nullopt;
    return SelfUpdateMetadata{std::move(*v), *t};
}

std::string SelfUpdateMetadata::encode() const {
    nlohmann::ordered_json j;
    j["latest_version"] = latest_version.to_string();
    j["last_checked"] = last_checked.to_rfc3339();
    return j.dump();
}

// The limit is inclusive: a check exactly kRecheckSeconds old is still fresh.
bool is_fresh(const UtcTime& last_checked, const UtcTime& now) {
    // Seconds since the epoch of any four-digit year are far from overflowing.
    return now <= UtcTime{last_checked.seconds + kRecheckSeconds, last_checked.nanos};
}

std::optional<std::string> update_notice(const SemVer& current, const SemVer& latest) {
    if (!(current < latest))
        return std::nullopt;
    return fmt::format(
        "Vek Cloud CLI update available: {} -> {}\nTo update, run:\n  curl -L {}/install.sh | bash",
        current.to_string(), latest.to_string(), settings::kHostedServiceUrl);
}

void check() {
    std::optional<std::string> cache_path;
    // Without a home directory the path stays empty, and each call then fetches the version and
    // stores nothing.
    if (auto home = home_directory())
        cache_path = *home + "/" + std::string(kCacheFile);
    check(settings::kDownloadHost, cache_path);
}

void check(std::string_view download_host, const std::optional<std::string>& cache_path,
           std::chrono::milliseconds fetch_timeout) {

    // One reading of the clock serves both the freshness test and the time
    // written with a fetched version.
    const UtcTime now = UtcTime::now();
    std::optional<SemVer> latest;
    if (cache_path) {
        // A file that is missing, unreadable, malformed or too old leaves `latest` empty, which
        // leads to the fetch.
        if (auto text = read_file(*cache_path))
            if (auto cached = SelfUpdateMetadata::decode(*text);
                cached && is_fresh(cached->last_checked, now))
                latest = cached->latest_version;
    }
    if (!latest) {
        latest = fetch_latest_version(download_host, fetch_timeout);
        // A failed fetch leaves the cache untouched, so the next call tries again instead of
        // waiting for the recheck period.
        if (!latest)
            return;
        // Stored even when it is no newer than the running version, since the entry also records
        // that a check took place.
        if (cache_path)
            write_atomically(*cache_path, SelfUpdateMetadata{*latest, now}.encode());
    }
    // The cache holds only the latest version, and the comparison is made on each run, so the
    // notice stops as soon as an updated program runs.
    auto current = SemVer::parse(vek::kVersion);
    if (!current)
        return;
    if (auto notice = update_notice(*current, *latest))
        base::log::warn("cli", "{}", *notice);
}

} // namespace cli::self_update
