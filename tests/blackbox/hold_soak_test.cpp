// One process under a long mixed load: 100,000 pipelined requests on one session and 1,000
// sessions opened and closed. Every request is answered once, in order, and correctly;
// memory and descriptors at the end are what they were once the process had warmed up.

#include <array>
#include <cstdio>

#include "mongo_fixture.hpp"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kItems = 20;
constexpr int kBatch = 1000;
constexpr int kBatches = 100;  // 100,000 requests
constexpr int kSessionCycles = 1000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string response_prefix(std::string_view id) { return R"({"id":)" + json_text(id) + R"(,"ok":true,"result":)"; }
constexpr std::string_view kResponseEnd = R"(,"code":null,"message":null})";

// The soak's one session: its process, its id, the items' ids and what each request should get.
class SoakSession {
public:
    explicit SoakSession(const PrivateTestServer& server) {
        session_ = session_id_of(q_.request(
            connect_line("main", uri_fields(server.uri("serverSelectionTimeoutMS=5000"), R"("database":"soak")"))));
        if (session_.empty()) throw std::runtime_error("no soak session: " + q_.err());
        for (int k = 0; k < kItems; ++k) {
            std::string reply = q_.request(execute(R"({"collection":"items","op":"insert","document":{"k":)" +
                                                   std::to_string(k) + R"(,"v":-1}})"));
            if (reply.find(R"("ok":true)") == std::string::npos) throw std::runtime_error("seed failed: " + reply);
        }
        item_ids_ = read_item_ids();
        tree_ = result_of(q_.request(R"({"op":"listTree","id":"tree","session_id":)" + json_text(session_) + "}"));
        last_v_.fill(-1);
    }

    Quorvel& process() { return q_; }

    // Request `n` of the mix (ids "r<n>"), appended to `lines`; what it must be answered with
    // is kept for check().
    void add_request(int n, std::string& lines) {
        const std::string id = "r" + std::to_string(n);
        const std::string sid = json_text(session_);
        Expected expected;
        switch (n % 10) {
        case 1:
            lines += R"({"op":"listTree","id":")" + id + R"(","session_id":)" + sid + "}";
            expected = {Check::Exact, response_prefix(id) + tree_ + std::string(kResponseEnd)};
            break;
        case 3:
        case 7:
            lines += execute(R"({"collection":"items","filter":{"k":{"$lt":3}}})", id);
            expected = {Check::Contains, R"(],"rowCount":3,"truncated":false,)"};
            break;
        case 5:
            lines += R"({"op":"tablePage","id":")" + id + R"(","request":{"sessionId":)" + sid +
                     R"(,"table":"items","offset":)" + std::to_string((n / 10) % 16) + R"(,"limit":4}})";
            expected = {Check::Contains, R"(],"rowCount":4,"truncated":true,)"};
            break;
        case 8:
        case 9: {
            const int k = (n / 10) % kItems;
            lines += R"({"op":"applyEdits","id":")" + id + R"(","request":{"sessionId":)" + sid +
                     R"(,"edits":[{"table":"items","pk":{"_id":{"$oid":")" + item_ids_[k] +
                     R"("}},"column":"v","newValue":)" + std::to_string(n) + "}]}}";
            last_v_[k] = n;
            expected = {Check::Exact, response_prefix(id) + R"({"affected":1})" + std::string(kResponseEnd)};
            break;
        }
        default:
            lines += R"({"op":"ping","id":")" + id + "\"}";
            expected = {Check::Exact, response_prefix(id) + R"({"pong":true})" + std::string(kResponseEnd)};
        }
        lines += "\n";
        expected_.push_back({id, std::move(expected)});
    }

    // Sends the requests added since the last call, pipelined, and checks their answers.
    // Returns the first few faults, empty when every answer was right.
    std::vector<std::string> run_pending() {
        std::vector<std::string> faults;
        std::vector<std::string> responses = q_.exchange(pending_, expected_.size());
        if (responses.size() != expected_.size())
            faults.push_back(std::to_string(expected_.size()) + " requests, " + std::to_string(responses.size()) +
                             " responses; stderr: " + q_.err());
        for (std::size_t i = 0; i < responses.size() && faults.size() < 5; ++i) {
            const auto& [id, expected] = expected_[i];
            const std::string& got = responses[i];
            bool right = got.starts_with(response_prefix(id)) &&
                         (expected.check == Check::Exact ? got == expected.text
                                                         : got.find(expected.text) != std::string::npos);
            if (!right) faults.push_back("request " + id + " got " + got.substr(0, 300));
        }
        pending_.clear();
        expected_.clear();
        return faults;
    }

    void add_batch(int first) {
        for (int n = first; n < first + kBatch; ++n) add_request(n, pending_);
    }

    // "v" of each item as stored now, read through the session.
    std::array<long long, kItems> stored_values() {
        std::array<long long, kItems> values{};
        Reply found;
        found.line = q_.request(execute(R"({"collection":"items"})"));
        found.value = parse_json(found.line);
        for (const json::Value& doc : row_documents(found)) {
            const json::Value* k = doc.find("k");
            const json::Value* v = doc.find("v");
            if (k && v && k->is_uint() && k->as_uint() < kItems) values[k->as_uint()] = v->is_int() ? v->as_int() : static_cast<long long>(v->as_uint());
        }
        return values;
    }

    const std::array<long long, kItems>& expected_values() const { return last_v_; }

private:
    enum class Check { Exact, Contains };
    struct Expected {
        Check check = Check::Exact;
        std::string text;
    };

    std::string execute(std::string_view sql, std::string_view id = "x") const {
        return R"({"op":"execute","id":)" + json_text(id) + R"(,"request":{"sessionId":)" + json_text(session_) +
               R"(,"sql":)" + json_text(sql) + R"(,"explain":false,"analyze":false}})";
    }

    static std::string result_of(const std::string& line) {
        std::size_t start = line.find(R"("result":)");
        if (start == std::string::npos || !line.ends_with(kResponseEnd)) throw std::runtime_error("not a result: " + line);
        start += 9;
        return line.substr(start, line.size() - kResponseEnd.size() - start);
    }

    std::vector<std::string> read_item_ids() {
        Reply found;
        found.line = q_.request(execute(R"({"collection":"items"})"));
        found.value = parse_json(found.line);
        std::vector<std::string> ids(kItems);
        for (const json::Value& doc : row_documents(found))
            ids.at(doc.find("k")->as_uint()) = doc.find("_id")->find("$oid")->as_string();
        return ids;
    }

    Quorvel q_;
    std::string session_;
    std::vector<std::string> item_ids_;
    std::string tree_;
    std::array<long long, kItems> last_v_{};
    std::string pending_;
    std::vector<std::pair<std::string, Expected>> expected_;
};

struct Footprint {
    long rss_kib;
    int fds;
};

Footprint footprint_of(pid_t pid) { return {resident_kib(pid), open_fd_count(pid)}; }

TEST(HoldSoak, HundredThousandMixedRequestsAndAThousandSessionsLeakNothing) {
    const auto started = Clock::now();
    PrivateTestServer server;
    SoakSession soak(server);
    Quorvel& q = soak.process();

    // Warm-up: the first thousand requests set the footprint that the rest must keep to.
    soak.add_batch(0);
    auto faults = soak.run_pending();
    ASSERT_TRUE(faults.empty()) << testing::PrintToString(faults);
    const Footprint warm = footprint_of(q.pid());
    ASSERT_GT(warm.rss_kib, 0);
    ASSERT_GT(warm.fds, 0);

    const auto load_started = Clock::now();
    for (int batch = 1; batch < kBatches - 1; ++batch) {
        soak.add_batch(batch * kBatch);
        faults = soak.run_pending();
        ASSERT_TRUE(faults.empty()) << "batch " << batch << ": " << testing::PrintToString(faults);
    }
    const double load_seconds = seconds_since(load_started);

    const auto cycles_started = Clock::now();
    for (int cycle = 0; cycle < kSessionCycles; ++cycle) {
        std::string id = session_id_of(q.request(
            connect_line("c", uri_fields(server.uri("serverSelectionTimeoutMS=5000"), R"("database":"soak")"))));
        ASSERT_FALSE(id.empty()) << "cycle " << cycle << ": " << q.err();
        if (cycle % 100 == 0) {
            std::string tree = q.request(R"({"op":"listTree","id":"t","session_id":)" + json_text(id) + "}");
            ASSERT_TRUE(tree.starts_with(response_prefix("t"))) << tree;
        }
        ASSERT_EQ(q.request(R"({"op":"disconnect","id":"d","session_id":)" + json_text(id) + "}"),
                  R"({"id":"d","ok":true,"result":null,"code":null,"message":null})");
    }
    const double cycles_seconds = seconds_since(cycles_started);

    soak.add_batch((kBatches - 1) * kBatch);
    faults = soak.run_pending();
    ASSERT_TRUE(faults.empty()) << testing::PrintToString(faults);
    const Footprint end = footprint_of(q.pid());
    EXPECT_FALSE(q.read_line(std::chrono::milliseconds(200)).has_value()) << "an answer more than was asked for";

    EXPECT_EQ(soak.stored_values(), soak.expected_values()) << "every edit landed, the last one of each item last";

    std::printf("[ figures  ] RSS %ld KiB after 1,000 requests, %ld KiB at the end; fds %d -> %d; "
                "98,000 requests %.1f s, %d sessions %.1f s, whole test %.1f s\n",
                warm.rss_kib, end.rss_kib, warm.fds, end.fds, load_seconds, kSessionCycles, cycles_seconds,
                seconds_since(started));
    RecordProperty("rss_kib_warm", static_cast<int>(warm.rss_kib));
    RecordProperty("rss_kib_end", static_cast<int>(end.rss_kib));
    RecordProperty("fds_warm", warm.fds);
    RecordProperty("fds_end", end.fds);

#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer freed memory sits in its quarantine, so resident memory says
    // nothing about leaks there; LeakSanitizer checks them at exit instead.
#else
    EXPECT_LE(end.rss_kib, warm.rss_kib + warm.rss_kib / 10) << "resident memory grew by more than 10%";
#endif
    // Descriptors: 10% of a couple of dozen is less than one, so an absolute slack of two
    // stands in for it. A session's client opens connections on demand and may be between
    // closing a connection and opening its replacement when counted;
    // a leak of one descriptor per request or per session would show as thousands.
    EXPECT_LE(end.fds, warm.fds + 2) << "open descriptors grew";

    EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quorvel::test
