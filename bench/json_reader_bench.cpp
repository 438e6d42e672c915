// Reading speed of request lines: our request reader and our plain JSON reader side by side
// with RapidJSON's DOM parser on the same texts, in one run.
//
//   json_reader_bench [repetitions]
//
// Each figure is the best of the repetitions, in MB/s of line text; building and destroying
// the result are both inside the timing, for every reader alike.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <rapidjson/document.h>

#include "host/request_reader.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "lines.hpp"

namespace {

using quorvel::json::append_string;

// An "execute" whose command text is an insert of many documents: about 1 MB, full of
// escaped quotes as any JSON text inside a JSON string is.
std::string big_execute_line() {
    std::string command = R"({"insert":"people","documents":[)";
    for (int i = 0; command.size() < 900'000; ++i) {
        if (i != 0) command += ',';
        command += R"({"name":"person number )" + std::to_string(i) + R"(","age":)" + std::to_string(20 + i % 60) +
                   R"(,"email":"p)" + std::to_string(i) + R"(@example.com","score":)" + std::to_string(i * 0.25) +
                   R"(,"tags":["a","b","c"],"active":true})";
    }
    command += "]}";
    std::string line = R"({"op":"execute","id":"q1","request":{"sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","sql":)";
    append_string(line, command);
    line += R"(,"maxRows":500,"explain":false,"analyze":false}})";
    return line;
}

// An "applyEdits" of a few large values: long plain texts, the reader's fast path.
std::string big_values_line() {
    std::string line = R"({"op":"applyEdits","id":"e1","request":{"sessionId":"s","edits":[)";
    std::string text;
    for (int i = 0; text.size() < 250'000; ++i) text += "lorem ipsum dolor sit amet " + std::to_string(i) + " ";
    for (int i = 0; i < 4; ++i) {
        if (i != 0) line += ',';
        line += R"({"schema":"app","table":"notes","pk":{"_id":)" + std::to_string(i) +
                R"(},"column":"body","newValue":)";
        append_string(line, text);
        line += '}';
    }
    line += "]}}";
    return line;
}


// Best time of `repetitions` runs, in seconds.
double best_seconds(int repetitions, const std::function<bool()>& run) {
    double best = 1e30;
    for (int i = 0; i < repetitions; ++i) {
        auto start = std::chrono::steady_clock::now();
        bool ok = run();
        auto end = std::chrono::steady_clock::now();
        if (!ok) {
            std::fprintf(stderr, "a reader refused the benchmark text\n");
            std::exit(1);
        }
        best = std::min(best, std::chrono::duration<double>(end - start).count());
    }
    return best;
}

double megabytes_per_second(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
    int repetitions = argc > 1 ? std::atoi(argv[1]) : 30;
    struct Text {
        const char* name;
        std::string line;
    };
    const Text texts[] = {
        {"execute, 1 MB command text", big_execute_line()},
        {"applyEdits, 4 large values", big_values_line()},
        {"applyEdits, 10,000 edits", quorvel::bench::many_edits_line("e2", "s", 0)},
    };

    std::printf("%-28s %9s %14s %12s %12s %14s\n", "line", "bytes", "request MB/s", "parse MB/s", "rapidjson",
                "rapidjson full");
    for (const Text& text : texts) {
        const std::string& line = text.line;
        double request = best_seconds(repetitions, [&] {
            auto result = quorvel::parse_driver_request(line);
            return std::holds_alternative<quorvel::DriverRequest>(result);
        });
        double plain = best_seconds(repetitions, [&] {
            quorvel::json::ReadError error;
            return quorvel::json::parse(line, error).has_value();
        });
        double rapid = best_seconds(repetitions, [&] {
            rapidjson::Document document;
            document.Parse(line.data(), line.size());
            return !document.HasParseError();
        });
        double rapid_full = best_seconds(repetitions, [&] {
            rapidjson::Document document;
            document.Parse<rapidjson::kParseFullPrecisionFlag>(line.data(), line.size());
            return !document.HasParseError();
        });
        std::printf("%-28s %9zu %14.0f %12.0f %12.0f %14.0f\n", text.name, line.size(),
                    megabytes_per_second(line.size(), request), megabytes_per_second(line.size(), plain),
                    megabytes_per_second(line.size(), rapid), megabytes_per_second(line.size(), rapid_full));
    }
    std::printf("(best of %d runs; \"rapidjson full\" parses numbers with full precision, as ours do)\n",
                repetitions);
    return 0;
}
